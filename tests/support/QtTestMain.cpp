// SPDX-License-Identifier: GPL-3.0-or-later
// main() of the widget tests: the program's application object on the
// offscreen platform, sounds and message boxes observed rather than shown.
#include "platform/qt/Application.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    TApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
