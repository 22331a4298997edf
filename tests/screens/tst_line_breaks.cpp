// Commands and the product's own names read whole on screen. Laid out as the VPN screen lays out
// its messages (the theme's body font, every width from the smallest window's column to the
// widest), no line of the helper's advice ends at a hyphen inside a command or a name; the same
// texts as they were written do break there at some width, as the user saw ("merlon-" at a
// line's end, "tunneld" below).
#include "app_theme.h"
#include "line_breaks.h"
#include "tunnel_helper_messages.h"

#include <QGuiApplication>
#include <QTextLayout>
#include <QtTest>

using namespace merlon;

namespace {

constexpr QChar wordJoiner(0x2060);

// Where in `shown` a line ends right after a hyphen that belongs to a command or a name of
// `written` (the text before the joiners went in); one description per such break.
QStringList breaksInWords(const QString &shown, const QFont &font, qreal width)
{
    QTextLayout layout(shown, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList faults;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        const qsizetype end = line.textStart() + line.textLength();
        if (end >= shown.size())
            continue;
        // The last character drawn on the line, and the first of the next one.
        qsizetype last = end - 1;
        while (last > line.textStart() && shown.at(last).isSpace())
            --last;
        if (shown.at(last) != QLatin1Char('-'))
            continue;
        qsizetype next = end;
        while (next < shown.size() && (shown.at(next).isSpace() || shown.at(next) == wordJoiner))
            ++next;
        if (next < shown.size() && shown.at(next).isLetterOrNumber() && last > 0 &&
            shown.at(last - 1).isLetterOrNumber())
            faults << QStringLiteral("at %1 px: \"%2\" / \"%3\"")
                          .arg(width)
                          .arg(shown.mid(line.textStart(), last + 1 - line.textStart()).right(20),
                               shown.mid(next, 12));
    }
    layout.endLayout();
    return faults;
}

// Breaks at hyphens between words of ordinary French ("ci-dessous") are not faults: only those
// inside guillemets or in the product's names are looked for.
QStringList commandBreaks(const QString &shown, const QFont &font, qreal width)
{
    QStringList faults;
    for (const QString &fault : breaksInWords(shown, font, width)) {
        const qsizetype quote = fault.indexOf(QLatin1Char('"'));
        const QString before =
            fault.mid(quote + 1, fault.indexOf(QLatin1Char('"'), quote + 1) - quote - 1);
        if (before.contains(QLatin1String("merlon-")) || before.contains(QChar(0x00AB)))
            faults << fault;
    }
    return faults;
}

} // namespace

class TestLineBreaks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void joinersGoWhereWordsMustStayWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const QString j(wordJoiner);
        QTest::newRow("command between guillemets")
            << QStringLiteral("avec «\u00a0sudo systemctl start merlon-tunneld\u00a0», puis")
            << QStringLiteral("avec «\u00a0sudo systemctl start merlon-") + j +
                   QStringLiteral("tunneld\u00a0», puis");
        QTest::newRow("an option in a command")
            << QStringLiteral("«\u00a0merlon-vpn-cli --json\u00a0»")
            << QStringLiteral("«\u00a0merlon-") + j + QStringLiteral("vpn-") + j +
                   QStringLiteral("cli -") + j + QStringLiteral("-") + j +
                   QStringLiteral("json\u00a0»");
        QTest::newRow("the package's name in a sentence")
            << QStringLiteral("Réinstallez le paquet merlon-vpn pour")
            << QStringLiteral("Réinstallez le paquet merlon-") + j + QStringLiteral("vpn pour");
        QTest::newRow("ordinary French words keep their breaks")
            << QStringLiteral("les informations ci-dessous, inter-applications")
            << QStringLiteral("les informations ci-dessous, inter-applications");
        QTest::newRow("the title is not a command")
            << QStringLiteral("Merlon-vpn") << QStringLiteral("Merlon-vpn");
        QTest::newRow("no hyphen")
            << QStringLiteral("VPN connecté") << QStringLiteral("VPN connecté");
        QTest::newRow("empty") << QString() << QString();
    }

    void joinersGoWhereWordsMustStayWhole()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(keepCommandsWhole(text), shown);
    }

    void adviceNeverBreaksInsideACommand()
    {
        const QFont font = AppTheme::light().textTheme.bodyLarge.font;
        const TunnelHelperProblem problems[] = {
            TunnelHelperProblem::notRunning, TunnelHelperProblem::notAllowed,
            TunnelHelperProblem::silent,     TunnelHelperProblem::closed,
            TunnelHelperProblem::unreadable, TunnelHelperProblem::incompatible,
            TunnelHelperProblem::unreachable};
        QStringList writtenFaults;
        for (const TunnelHelperProblem problem : problems) {
            const QString written = tunnelHelperProblemText(problem);
            for (int width = 200; width <= 560; ++width) {
                const QStringList faults = commandBreaks(keepCommandsWhole(written), font, width);
                QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
                writtenFaults += commandBreaks(written, font, width);
            }
        }
        // The texts as written did break inside a command: the layout above is the one that does.
        QVERIFY(!writtenFaults.isEmpty());
    }
};

QTEST_MAIN(TestLineBreaks)
#include "tst_line_breaks.moc"
