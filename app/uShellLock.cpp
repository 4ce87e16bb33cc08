/*
 * Keeps an X11 kiosk seat locked and lets it be undone even after a crash. Lock reads the current
 * XKB rule names and the viewable dock windows, writes them to a record file first, and only then
 * adds the server-keys-off option and unmaps the docks. ReleaseFromRecord is the one way back: it
 * reapplies the saved names, maps the recorded docks again and removes the record. Release and
 * ReleaseStale both go through it, and every entry point also writes the policy INI (1 when
 * locking, 0 when releasing). All X work uses Qt's own Xlib display and xcb connection.
 */
#include "app/uShellLock.h"

#include <QGuiApplication>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBrules.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "foundation/uCommFunc.h"
#include "foundation/uIniFile.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

namespace {

// The XKB option appended while locked. If the seat's options already contain it, Lock records
// Xkb=0 and neither Lock nor Release touches the options.
constexpr const char* kServerKeysOff = "srvrkeys:none";
// ApplyXkbNames appends the rules name to this directory, which is why a name containing '/' is
// refused there.
constexpr const char* kXkbRulesDir = "/usr/share/X11/xkb/rules/";

// The five fields of the root window's XKB names property; an empty string stands for an unset
// field.
struct TXkbNames {
    std::string Rules, Model, Layout, Variant, Options;
};

// Null when there is no QGuiApplication or the platform is not X11; callers need this and
// QtConnection both non-null before doing any X work.
Display* QtDisplay() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

xcb_connection_t* QtConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Takes ownership of a malloc'd string from the XKB rules API: copies it and frees it. A null
// pointer gives an empty string.
std::string TakeString(char* AText) {
    std::string s = AText ? AText : "";
    std::free(AText);
    return s;
}

// False when the root window has no XKB names property. On success every returned string is copied
// and freed, including the rules name.
bool ReadXkbNames(Display* ADisplay, TXkbNames& ANames) {
    char* rules = nullptr;
    XkbRF_VarDefsRec vd{};
    if (!XkbRF_GetNamesProp(ADisplay, &rules, &vd)) return false;
    ANames.Rules = TakeString(rules);
    ANames.Model = TakeString(vd.model);
    ANames.Layout = TakeString(vd.layout);
    ANames.Variant = TakeString(vd.variant);
    ANames.Options = TakeString(vd.options);
    return true;
}

// Turns an empty field into null so the rules lookup treats it as unset. The pointer lives only as
// long as AText.
char* OrNull(const std::string& AText) {
    return AText.empty() ? nullptr : const_cast<char*>(AText.c_str());
}

// Compiles and loads the keymap the rules give for ANames, as the server's
// own keymap set-up does, and publishes the names on the root window.
bool ApplyXkbNames(Display* ADisplay, const TXkbNames& ANames) {
    // A record or property with no rules name falls back to "evdev", and that is also the name
    // published afterwards.
    const std::string rulesName = ANames.Rules.empty() ? "evdev" : ANames.Rules;
    if (rulesName.find('/') != std::string::npos) return false;
    const std::string rulesPath = kXkbRulesDir + rulesName;
    XkbRF_RulesPtr rules =
        XkbRF_Load(const_cast<char*>(rulesPath.c_str()), const_cast<char*>("C"), True, True);
    if (!rules) return false;
    XkbRF_VarDefsRec vd{};
    vd.model = OrNull(ANames.Model);
    vd.layout = OrNull(ANames.Layout);
    vd.variant = OrNull(ANames.Variant);
    vd.options = OrNull(ANames.Options);
    XkbComponentNamesRec comp{};
    // The component strings filled here are malloc'd. They are freed just below whether or not the
    // lookup matched.
    const bool found = XkbRF_GetComponents(rules, &vd, &comp);
    XkbRF_Free(rules, True);
    XkbDescPtr xkb = nullptr;
    // Load is True, so the server compiles and installs the keymap. The returned description is
    // only a copy and is freed at once. Geometry is wanted but not required.
    if (found)
        xkb = XkbGetKeyboardByName(ADisplay, XkbUseCoreKbd, &comp, XkbGBN_AllComponentsMask,
                                   XkbGBN_AllComponentsMask & ~XkbGBN_GeometryMask, True);
    for (char* part : {comp.keymap, comp.keycodes, comp.types, comp.compat, comp.symbols, comp.geometry})
        std::free(part);
    // When nothing loaded, the names property stays as it was, so the published names still match
    // the active keymap.
    if (!xkb) return false;
    XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
    // Publishing the names is what lets a later ReadXkbNames see the option set that is in force
    // now.
    XkbRF_SetNamesProp(ADisplay, const_cast<char*>(rulesName.c_str()), &vd);
    XSync(ADisplay, False);
    return true;
}

// Matches whole comma-separated entries only. "a,srvrkeys:none" matches, while a longer option
// merely containing the text does not.
bool HasOption(const std::string& AOptions, const std::string& AOption) {
    for (const std::string& o : SplitByDelimiter(AOptions, ","))
        if (o == AOption) return true;
    return false;
}

// only_if_exists is 0, so the atom is created if missing. 0 is returned only when no reply came.
uint32_t InternAtom(xcb_connection_t* AConn, const char* AName) {
    const auto cookie = xcb_intern_atom(AConn, 0, std::strlen(AName), AName);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(AConn, cookie, nullptr), &std::free);
    return reply ? reply->atom : 0;
}

// An unmapped window never counts, so docks that were already hidden are neither recorded nor
// mapped again on release. At most 32 atoms of the type property are read.
bool IsViewableDock(xcb_connection_t* AConn, xcb_window_t AWin, uint32_t ATypeAtom, uint32_t ADockAtom) {
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attr(
        xcb_get_window_attributes_reply(AConn, xcb_get_window_attributes(AConn, AWin), nullptr), &std::free);
    if (!attr || attr->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> prop(
        xcb_get_property_reply(AConn, xcb_get_property(AConn, 0, AWin, ATypeAtom, XCB_ATOM_ATOM, 0, 32),
                               nullptr),
        &std::free);
    if (!prop || prop->format != 32) return false;
    const auto* atoms = static_cast<const uint32_t*>(xcb_get_property_value(prop.get()));
    // The value length is in bytes for this format-32 reply; dividing by 4 gives the atom count.
    const int n = xcb_get_property_value_length(prop.get()) / 4;
    for (int i = 0; i < n; ++i)
        if (atoms[i] == ADockAtom) return true;
    return false;
}

// Gives an empty list when the query fails, for example when the window is gone by then.
std::vector<xcb_window_t> Children(xcb_connection_t* AConn, xcb_window_t AWin) {
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(AConn, xcb_query_tree(AConn, AWin), nullptr), &std::free);
    if (!tree) return {};
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    return {kids, kids + xcb_query_tree_children_length(tree.get())};
}

// Viewable dock windows: top-level, or one level down where the window
// manager has put the client into a frame.
std::vector<xcb_window_t> FindDocks(xcb_connection_t* AConn) {
    const uint32_t typeAtom = InternAtom(AConn, "_NET_WM_WINDOW_TYPE");
    const uint32_t dockAtom = InternAtom(AConn, "_NET_WM_WINDOW_TYPE_DOCK");
    std::vector<xcb_window_t> docks;
    if (!typeAtom || !dockAtom) return docks;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(AConn)).data->root;
    // A top-level that is itself a dock is taken and its children are skipped. Otherwise only its
    // direct children are checked, never deeper levels.
    for (xcb_window_t top : Children(AConn, root)) {
        if (IsViewableDock(AConn, top, typeAtom, dockAtom)) {
            docks.push_back(top);
            continue;
        }
        for (xcb_window_t inner : Children(AConn, top))
            if (IsViewableDock(AConn, inner, typeAtom, dockAtom)) docks.push_back(inner);
    }
    return docks;
}

// The record must be whole on disk before anything changes: temporary file,
// fsync, rename.
bool WriteRecord(const std::string& AFile, const std::string& AText) {
    // The temporary file sits next to the target, so rename replaces the record in one step and a
    // reader never sees half a record.
    const std::string tmp = AFile + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as failure. fsync and close still run after a failure so the descriptor
    // is always closed.
    bool ok = ::write(fd, AText.data(), AText.size()) == static_cast<ssize_t>(AText.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary file is removed and a record already in place is left
    // untouched.
    if (ok && ::rename(tmp.c_str(), AFile.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

// All eight values get the same number: three in [System], five in [Explorer].
void WritePolicy(const std::string& AProgramDir, int AValue) {
    TIniFile ini(TShellLock::PolicyFile(AProgramDir));
    for (const char* name : {"DisableTaskMgr", "DisableLockWorkstation", "DisableChangePassword"})
        ini.WriteInteger("System", name, AValue);
    for (const char* name : {"NoChangeStartMenu", "NoClose", "NoLogOff", "NoRun", "NoSetFolders"})
        ini.WriteInteger("Explorer", name, AValue);
}

// Undoes what a record says was changed; the record goes when that is done.
void ReleaseFromRecord(const std::string& AProgramDir, Display* ADisplay, xcb_connection_t* AConn) {
    const std::string file = TShellLock::RecordFile(AProgramDir);
    const TIniFile rec(file);
    if (!rec.Exists()) return;
    // Xkb=1 only when the lock itself added the option. The saved names are the ones from before
    // locking, so applying them drops srvrkeys:none.
    if (rec.ReadBool("Lock", "Xkb", false)) {
        TXkbNames names{rec.ReadString("Lock", "Rules", ""), rec.ReadString("Lock", "Model", ""),
                        rec.ReadString("Lock", "Layout", ""), rec.ReadString("Lock", "Variant", ""),
                        rec.ReadString("Lock", "Options", "")};
        if (ApplyXkbNames(ADisplay, names))
            GlobalLogInfo("ShellLock: keyboard options restored to \"%s\"", names.Options.c_str());
        else
            GlobalLogError("ShellLock: the keyboard options \"%s\" could not be restored",
                           names.Options.c_str());
    }
    int mapped = 0;
    // Ids are decimal. Empty entries, entries with trailing non-digits, and 0 are skipped, so
    // "100,abc,0" maps one window.
    for (const std::string& id : SplitByDelimiter(rec.ReadString("Lock", "Docks", ""), ",")) {
        char* end = nullptr;
        const unsigned long win = std::strtoul(id.c_str(), &end, 10);
        if (id.empty() || *end != '\0' || win == 0) continue;
        // A dock that has gone since only answers with an error: ignored.
        xcb_discard_reply(AConn, xcb_map_window_checked(AConn, static_cast<xcb_window_t>(win)).sequence);
        ++mapped;
    }
    // The map requests are only queued until flushed; the record is deleted right after, so they
    // are sent here.
    xcb_flush(AConn);
    if (mapped) GlobalLogInfo("ShellLock: %d dock window(s) mapped again", mapped);
    // The record is removed whatever the XKB result was, and a failed removal is silently ignored
    // through ec.
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

}  // namespace

TShellLock::TShellLock(std::string AProgramDir) : FProgramDir(std::move(AProgramDir)) {}

void TShellLock::Lock() {
    Display* display = QtDisplay();
    xcb_connection_t* conn = QtConnection();
    if (display && conn) {
        // A record still here belongs to a lock never released: undo it first,
        // or its saved state would be overwritten by the locked one.
        if (std::filesystem::exists(RecordFile(FProgramDir))) ReleaseFromRecord(FProgramDir, display, conn);
        TXkbNames names;
        // xkb is true only when the names could be read and the option is not already present.
        // Only then are the options changed or later restored.
        const bool xkb = ReadXkbNames(display, names) && !HasOption(names.Options, kServerKeysOff);
        const std::vector<xcb_window_t> docks = FindDocks(conn);
        std::string dockList;
        // Docks 100 and 205 give "100,205"; no docks give an empty Docks= entry.
        for (xcb_window_t w : docks) dockList += (dockList.empty() ? "" : ",") + std::to_string(w);
        // INI text in the exact section and keys ReleaseFromRecord reads. Values are written
        // unescaped.
        std::string text = "[Lock]\nXkb=" + std::string(xkb ? "1" : "0") + "\nRules=" + names.Rules +
                           "\nModel=" + names.Model + "\nLayout=" + names.Layout +
                           "\nVariant=" + names.Variant + "\nOptions=" + names.Options +
                           "\nDocks=" + dockList + "\n";
        // Without the record a crash would leave the seat changed for good:
        // then nothing is changed.
        if (!WriteRecord(RecordFile(FProgramDir), text)) {
            GlobalLogError("ShellLock: cannot write %s (%s); server keys and docks left as they are",
                           RecordFile(FProgramDir).c_str(), SystemErrorText(errno).c_str());
        } else {
            if (xkb) {
                TXkbNames locked = names;
                // With Options "grp:alt_shift_toggle" the locked set is
                // "grp:alt_shift_toggle,srvrkeys:none"; with empty Options it is just
                // "srvrkeys:none".
                locked.Options += (locked.Options.empty() ? "" : ",") + std::string(kServerKeysOff);
                if (!ApplyXkbNames(display, locked))
                    GlobalLogError("ShellLock: server keys could not be switched off");
            }
            // Unmap requests are not checked. The docks were recorded before this point either
            // way.
            for (xcb_window_t w : docks) xcb_unmap_window(conn, w);
            xcb_flush(conn);
            GlobalLogInfo("ShellLock: locked (server keys off, %zu dock window(s) hidden)", docks.size());
        }
    } else {
        GlobalLogWarning("ShellLock: no X11 display; only the policy values are written");
    }
    // Reached from every branch, so the policy values are 1 even when the record could not be
    // written and nothing else was changed.
    WritePolicy(FProgramDir, 1);
}

void TShellLock::Release() {
    Display* display = QtDisplay();
    xcb_connection_t* conn = QtConnection();
    // Without a display the record is kept for a later release, but the policy values still go to
    // 0.
    if (display && conn) ReleaseFromRecord(FProgramDir, display, conn);
    WritePolicy(FProgramDir, 0);
    GlobalLogInfo("ShellLock: released");
}

// False both when there is no record and when there is no display. In the second case the record
// stays for the next start.
bool TShellLock::ReleaseStale(const std::string& AProgramDir) {
    if (!std::filesystem::exists(RecordFile(AProgramDir))) return false;
    Display* display = QtDisplay();
    xcb_connection_t* conn = QtConnection();
    if (!display || !conn) {
        GlobalLogWarning(
            "ShellLock: a lock left by an earlier run needs an X11 display to be released (%s kept)",
            RecordFile(AProgramDir).c_str());
        return false;
    }
    GlobalLogWarning("ShellLock: releasing the lock an earlier run left behind (%s)",
                     RecordFile(AProgramDir).c_str());
    ReleaseFromRecord(AProgramDir, display, conn);
    WritePolicy(AProgramDir, 0);
    return true;
}
