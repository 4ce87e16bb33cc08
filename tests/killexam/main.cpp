// The kill test starts this same program as the seat it kills: with
// EC_SEAT_CHILD_ROOT set it sits the exam on that tree instead of running the
// tests (see SeatChild.h).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>

#include "foundation/uMainThread.h"
#include "killexam/SeatChild.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SetThreadChecksFatal(true);
    if (const char* root = std::getenv(killexam::kChildRootVar)) return killexam::SitExam(root);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
