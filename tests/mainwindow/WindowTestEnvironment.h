#pragma once
// What the main-window tests set up before their first window: the virtual device folder, the
// vendor simulator as server and as network probe target, and Chinese as the language.

#include "SetLanguage.h"
#include "appglobals.h"
#include "common/VendorSimProcess.h"

#include <QTemporaryDir>
#include <QtTest>

// Check QTest::currentTestFailed() after the call.
inline void prepareWindowEnvironment(const QTemporaryDir &deviceDir, VendorSimProcess &sim)
{
    QVERIFY(deviceDir.isValid());
    qputenv("ZORIX_VIRTUAL_HID_DIR", deviceDir.path().toUtf8());
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    sim.exportEnvironment();
    qputenv("ZORIX_PROBE_URLS", sim.baseUrl().toUtf8());
    SetLanguage::instance()->setLanguage(2);
    LanguageId = 2;
}
