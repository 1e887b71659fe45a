// Firmware updates of devices of both frame start tags, with every kind of firmware file.

#include "FirmwareFlowFixture.h"

class FirmwareTagsTest : public FirmwareFlowFixture
{
    Q_OBJECT
private slots:
    void initTestCase() { setUpCase(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // Devices of both frame start tags take every kind of file whole, and come back identified
    // with their new version.
    void startTagByFile_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QByteArray>("file");
        for (const int tag : {0x7C, 0xFF}) {
            const QByteArray prefix = "tag " + QByteArray::number(tag, 16) + ", ";
            QTest::newRow(prefix + "MCU only") << tag << mcuFile108();
            QTest::newRow(prefix + "DSP + MCU") << tag << dspMcuFile();
            QTest::newRow(prefix + "panel + A2B") << tag << panelA2bFile();
            QTest::newRow(prefix + "three sections") << tag << threeSectionFile();
        }
    }
    void startTagByFile()
    {
        QFETCH(int, tag);
        QFETCH(QByteArray, file);
        DspFirmwareUpdateConfig config = modelTwoDevice();
        config.normal.startTag = static_cast<unsigned char>(tag);
        plugDevice(config);
        offerFirmware(sim.baseUrl() + QStringLiteral("files/fw.bin"), file);
        startUpdate();
        QTRY_VERIFY_WITH_TIMEOUT(handler->record().completed, 240000);
        const DspFirmwareRecord record = handler->record();
        QCOMPARE(record.verifyAgainst(file), QStringList());
        QCOMPARE(record.attempts, 1);
        QCOMPARE(record.commands.last(), 0x39);
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
        QCOMPARE(DeviceSysData::firmwareVersion(), QStringLiteral("TWO20000-02"));
        QCOMPARE(FirmwareJob::firmwareMode.load(), 0);
    }
};

int main(int argc, char *argv[])
{
    return runFirmwareFlowTest<FirmwareTagsTest>(argc, argv);
}
#include "tst_firmwaretags.moc"
