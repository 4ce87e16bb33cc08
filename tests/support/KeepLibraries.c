/* Preloaded, in the ASan build only, into the processes that host the browser
 * engine: dlclose() keeps every library mapped, so the leak check at exit can
 * still name the library a leak comes from. Mesa's GL driver, which the
 * engine's start-up loads, is otherwise unloaded before that check and its
 * leaks show no library a suppression could match. */
#include <stddef.h>

int dlclose(void* AHandle) {
    (void)AHandle;
    return 0;
}
