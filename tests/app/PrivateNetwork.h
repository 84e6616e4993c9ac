// The dialog runs a discovery whenever it is built. A test that builds it
// moves into a network of its own first, so nothing leaves the machine and
// tests running side by side never see each other's hosts on ::1.
#pragma once

#include "NetNamespace.h"

#include <QTest>

#include <string>

// Call first in initTestCase, before any thread starts: threads and
// processes started later inherit the namespace. A failure fails
// initTestCase, which runs no test of the program.
inline void enterPrivateNetwork()
{
    std::string why;
    QVERIFY2(netns::enterPrivateNetwork(why), why.c_str());
}
