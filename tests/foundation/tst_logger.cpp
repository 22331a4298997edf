// The shared logger writes boxed records in development builds and nothing at all in release
// builds, where the message is never even built. Which of the two the product's own entry goes
// through is checked where it is written (tst_wireguard_service, everyConnectWritesOneEntry).
#include "logger.h"

#include <QtTest>

#include <cstdio>

using namespace merlon;

namespace {
// Checks the logger through a temporary file set as its sink: log a record, read the file back as
// text, compare. Both values of the template flag are instantiated directly, so either behaviour
// is tested in any build; only buildFlavour depends on how the test was compiled. Flushing before
// the rewind makes buffered output readable, and the caller still has to close the file.
QString readAll(std::FILE *f)
{
    std::fflush(f);
    std::rewind(f);
    QByteArray out;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, qsizetype(n));
    return QString::fromUtf8(out);
}
} // namespace

class TestLogger : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void releaseWritesNothing()
    {
        BasicLogger<false> logger;
        std::FILE *sink = std::tmpfile();
        logger.setSink(sink);
        // Turns true only if the message lambda runs, which separates "not built" from merely "not
        // written".
        bool built = false;
        logger.log(LogLevel::Error, [&] {
            built = true;
            return QStringLiteral("connect");
        });
        QVERIFY(!built);
        QCOMPARE(readAll(sink), QString());
        std::fclose(sink);
    }

    void developmentWritesBoxedRecord()
    {
        BasicLogger<true> logger;
        std::FILE *sink = std::tmpfile();
        logger.setSink(sink);
        logger.log(LogLevel::Info, [] { return QStringLiteral("Connexion au tunnel\nsecond line"); });
        const QStringList lines = readAll(sink).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        std::fclose(sink);
        // The newline in the message gives two boxed lines, at 3 and 4; the borders are at 0 and
        // 5, and the level is at 1.
        QCOMPARE(lines.size(), 6);
        QVERIFY(lines.first().startsWith(QChar(0x250c)));
        QVERIFY(lines.at(1).contains(QStringLiteral("INFO")));
        QCOMPARE(lines.at(3), QStringLiteral("\u2502 Connexion au tunnel"));
        QCOMPARE(lines.at(4), QStringLiteral("\u2502 second line"));
        QVERIFY(lines.last().startsWith(QChar(0x2514)));
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
