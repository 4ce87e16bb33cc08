// The room test starts this same program as each of its seats: with
// EC_SEAT_CHILD_ROOT set it sits the exam on that tree instead of running the
// tests (see RoomSeat.h).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>

#include "foundation/uMainThread.h"
#include "killexam/SeatChild.h"
#include "roomexam/RoomSeat.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SetThreadChecksFatal(true);
    if (const char* root = std::getenv(killexam::kChildRootVar)) return roomexam::SitRoomExam(root);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
