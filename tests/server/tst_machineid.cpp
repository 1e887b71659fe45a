// The machine identifier: output cleaning, the bounded command wait, stability and both forms.

#include "machineid.h"

#include <QRegularExpression>
#include <QtTest>

#include <unistd.h>

class TestMachineId : public QObject
{
    Q_OBJECT
private slots:
    // The last word of the command is the heading that gets removed from the output, which is why
    // each row gives the command as well.
    void cleaning_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");
        // The heading is found in any letter case. The filler spaces, doubled carriage returns and
        // empty lines around the value go too.
        QTest::newRow("uuid heading, filler, CR/LF")
            << QByteArray("UUID                                  \r\r\n4C4C4544-0042-3510-8052-B4C04F4E3732  \r\r\n\r\r\n")
            << QStringLiteral("wmic csproduct get uuid") << QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4E3732");
        QTest::newRow("mixed-case heading") << QByteArray("ProcessorId       \r\nBFEBFBFF000906EA  \r\n")
                                            << QStringLiteral("wmic cpu get processorid")
                                            << QStringLiteral("BFEBFBFF000906EA");
        // Only the ends are trimmed; a space inside the value is part of the identifier.
        QTest::newRow("two processors keep their space")
            << QByteArray("ProcessorId\r\nBFEBFBFF000906EA BFEBFBFF000906EA\r\n") << QStringLiteral("wmic cpu get processorid")
            << QStringLiteral("BFEBFBFF000906EA BFEBFBFF000906EA");
        QTest::newRow("heading repeated anywhere") << QByteArray("uuid abc UUID\n") << QStringLiteral("x uuid")
                                                   << QStringLiteral("abc");
        // The explicit size keeps the bytes after the NUL in the array; without it the literal
        // would end there and the cut would not be tested.
        QTest::newRow("cut at NUL") << QByteArray("value\0rest", 10) << QStringLiteral("x y") << QStringLiteral("value");
        QTest::newRow("nothing") << QByteArray() << QStringLiteral("x y") << QString();
    }
    void cleaning()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, command);
        QFETCH(QString, expected);
        QCOMPARE(cleanCommandOutput(output, command), expected);
    }

    void runCommandCleansRealOutput()
    {
        // The last word is the heading: "echo" prints it back and it is removed again.
        QCOMPARE(runCommand(QStringLiteral("echo 4C4C4544 UUID")), QStringLiteral("4C4C4544"));
        // A program that cannot be started and one that prints nothing both give an empty string,
        // so a caller cannot tell them apart.
        QCOMPARE(runCommand(QStringLiteral("no-such-program-here uuid")), QString());
        QCOMPARE(runCommand(QStringLiteral("true")), QString());
    }

    void commandThatDoesNotEndCountsAsEmpty()
    {
        QElapsedTimer timer;
        timer.start();
        // The command would run for 30 seconds but may take only 300 ms. The 10 second limit below
        // leaves room for a slow machine and still proves that the end was not awaited.
        QCOMPARE(runCommand(QStringLiteral("sleep 30"), 300), QString());
        QVERIFY(timer.elapsed() < 10000);
    }

    void identifierIsStableAndHashed()
    {
        const QString first = getMachineId();
        QCOMPARE(getMachineId(), first);
        // Thirty-two lower-case digits are the MD5 form. The processor fallback, sixteen
        // upper-case digits on x86, would not match.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(first).hasMatch(), qPrintable(first));
    }

    void sameIdentifierForRootAndForNobody()
    {
        // The same PC gives the same identifier whoever runs the hub (the board UUID is root's only).
        if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs the superuser and setpriv to run as user nobody");
        const QString program = QStringLiteral(ZORIX_BIN_DIR "/machineid-print");
        QProcess asRoot;
        // Each user gets a separate process, so no value kept in memory can make the two results
        // equal.
        asRoot.start(program, QStringList());
        QVERIFY(asRoot.waitForFinished(30000));
        QProcess asNobody;
        // Groups are cleared as well, because root's extra groups could otherwise still open files
        // that are closed to nobody.
        asNobody.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                   QStringLiteral("--clear-groups"), program});
        QVERIFY(asNobody.waitForFinished(30000));
        // waitForFinished() also succeeds for a program that failed, so the exit code is checked
        // separately.
        QCOMPARE(asNobody.exitCode(), 0);
        const QByteArray root = asRoot.readAllStandardOutput().trimmed();
        // Two empty outputs would compare as equal.
        QVERIFY(!root.isEmpty());
        QCOMPARE(asNobody.readAllStandardOutput().trimmed(), root);
        QCOMPARE(QString::fromLatin1(root), getMachineId());
    }

    void partsCombineProcessorFirst()
    {
        const QString cpu = QStringLiteral("BFEBFBFF000906EA");
        const QString board = QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4E3732");
        // The parts are joined without a separator and hashed as UTF-8, so swapping them would
        // give every PC a new identifier. A missing processor part simply leaves the hash of the
        // board part.
        QCOMPARE(machineIdFromParts(cpu, board),
                 QString::fromLatin1(QCryptographicHash::hash((cpu + board).toUtf8(), QCryptographicHash::Md5).toHex()));
        QCOMPARE(machineIdFromParts(QString(), board),
                 QString::fromLatin1(QCryptographicHash::hash(board.toUtf8(), QCryptographicHash::Md5).toHex()));
    }

    void fallbackIsTheProcessorIdentification()
    {
        // With both parts empty nothing is hashed: the processor identification is returned as it
        // is.
        const QString fallback = machineIdFromParts(QString(), QString());
        QCOMPARE(fallback, processorIdentification());
#if defined(__i386__) || defined(__x86_64__)
        // The sixteen digits are two 32-bit registers of eight digits each, so the left half is
        // EDX. For BFEBFBFF the mask 0x11 leaves 0x11, which is not zero.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9A-F]{16}$")).match(fallback).hasMatch(), qPrintable(fallback));
        // EDX (feature flags) comes first: on every x86-64 processor FPU (bit 0) and TSC (bit 4) are set.
        QVERIFY(fallback.left(8).toUInt(nullptr, 16) & 0x11u);
#endif
    }
};

QTEST_GUILESS_MAIN(TestMachineId)
#include "tst_machineid.moc"
