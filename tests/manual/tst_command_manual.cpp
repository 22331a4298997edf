// The manual renderer: what a terminal and man(7) get from one Manual.
#include "command_manual.h"

#include <QTest>

using namespace merlon::manual;
using namespace Qt::StringLiterals;

class TestCommandManual : public QObject {
    Q_OBJECT
private slots:
    // Text that roff would take as its own: each row is text given to the manual and the line
    // the page must hold for it.
    void roffKeepsTextAsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("a leading dot is no request")
            << u".conf files are read"_s << u"\\&.conf files are read"_s;
        QTest::newRow("a leading quote is no request")
            << u"'quoted' first"_s << u"\\&'quoted' first"_s;
        QTest::newRow("a backslash is printed") << u"C:\\path"_s << u"C:\\epath"_s;
        QTest::newRow("line breaks become blanks") << u"one\ntwo"_s << u"one two"_s;
        QTest::newRow("an option in the text stays whole, with minus signs")
            << u"add --json for scripts"_s << u"add \\%\\-\\-json for scripts"_s;
        QTest::newRow("a no-break space stays")
            << u"«\u00a0store file\u00a0»"_s << u"«\u00a0store file\u00a0»"_s;
    }
    void roffKeepsTextAsText()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        Manual m;
        m.name = u"prog"_s;
        m.synopsis = u"prog [OPTION]"_s;
        m.summary = u"summary"_s;
        m.description = {text};
        const QStringList lines = manPage(m, u"1.0"_s, u"2026-12-15"_s).split(u'\n');
        QVERIFY2(lines.contains(line), qPrintable(lines.join(u'\n')));
    }

    void optionTermsAndDefaults()
    {
        const Option socket{{u"socket"_s}, u"PATH"_s, u"where to listen"_s, u"/run/x.sock"_s};
        QCOMPARE(socket.entry().term, u"--socket PATH"_s);
        QCOMPARE(socket.entry().text, u"where to listen [/run/x.sock]"_s);
        QCOMPARE(socket.commandLineOption().defaultValues(), QStringList{u"/run/x.sock"_s});
        const Option help{{u"h"_s, u"help"_s}, {}, u"this text"_s};
        QCOMPARE(help.term(), u"-h, --help"_s);
        const Option shown{{u"max"_s}, u"N"_s, u"at most"_s, {}, u"32"_s};
        QCOMPARE(shown.entry().text, u"at most [32]"_s);
        QVERIFY(shown.commandLineOption().defaultValues().isEmpty());
        const Option hidden{{u"test-only"_s}, {}, u"for tests"_s, {}, {}, true};
        QCOMPARE(entries({socket, hidden, help}).size(), 2);
        QVERIFY(hidden.commandLineOption().flags() & QCommandLineOption::HiddenFromHelp);
    }

    void pageLayout()
    {
        Manual m;
        m.name = u"merlon-x"_s;
        m.section = 8;
        m.summary = u"does x"_s;
        m.synopsis = u"merlon-x [OPTION]..."_s;
        m.tables = {Table{u"Options"_s, u"Access"_s, {{u"--socket PATH"_s, u"where"_s}}},
                    Table{u"Options"_s, u"Other"_s, {{u"-h, --help"_s, u"this"_s}}},
                    Table{u"Exit status"_s, {}, {{u"0"_s, u"fine"_s}}}};
        m.seeAlso = {u"wg(8)"_s};
        const QString page = manPage(m, u"1.0.0"_s, u"2026-12-15"_s);
        QVERIFY(page.startsWith(u".TH \"MERLON-X\" \"8\" \"2026-12-15\" \"Merlon VPN 1.0.0\""_s));
        // English hyphenation patterns would break French words and options at line ends.
        QVERIFY(page.contains(u"\n.nh\n"_s));
        // whatis reads "name \- summary"; options keep their hyphens as minus signs.
        QVERIFY(page.contains(u"\n.SH NAME\nmerlon\\-x \\- does x\n"_s));
        QVERIFY(page.contains(u"\n.SS Access\n.TP\n\\fB\\-\\-socket PATH\\fR\nwhere\n"_s));
        QCOMPARE(page.count(u".SH OPTIONS"_s), 1);
        QVERIFY(page.contains(u"\n.SH \"EXIT STATUS\"\n"_s));
        QVERIFY(page.endsWith(u".SH \"SEE ALSO\"\nwg(8)\n"_s));
    }

    // --help: terms in a column, text wrapped beside them; a long term on its own line; words
    // never split, and a no-break space never a place to break.
    void helpColumns()
    {
        Manual m;
        m.name = u"p"_s;
        m.synopsis = u"p COMMAND"_s;
        m.language = Language::French;
        m.tables = {
            Table{u"Commandes"_s,
                  {},
                  {
                      {u"store"_s,
                       u"choisit «\u00a0file\u00a0» pour une machine sans bureau ni trousseau"_s},
                      {u"a-very-long-command [--x]"_s, u"court"_s},
                  },
                  12}};
        // At 29 columns "choisit «" would fit on the first line, were its space a plain one.
        const QString help = helpText(m, 29);
        QCOMPARE(help, u"Usage : p COMMAND\n"
                       "\n"
                       "Commandes :\n"
                       "  store       choisit\n"
                       "              «\u00a0file\u00a0» pour\n"
                       "              une machine\n"
                       "              sans bureau ni\n"
                       "              trousseau\n"
                       "  a-very-long-command [--x]\n"
                       "              court\n"_s);
    }
};

QTEST_GUILESS_MAIN(TestCommandManual)
#include "tst_command_manual.moc"
