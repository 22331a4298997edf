// Which DNS backend the helper picks for a machine, and exactly what each one
// would run. The programs are replaced by a recorder: this machine has neither
// systemd-resolved running nor resolvconf, and the tests must not touch the
// machine's resolver anyway.
#include "dns/dns_backend.h"

#include <QDir>
#include <QMap>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tunneld;

// Drives the DNS backend functions with throwaway files and a fake program runner, and compares
// every command line they issue with an expected list. Table-driven tests take their rows from the
// matching _data method; the others set up one failure or interruption by hand. A Recorder stands
// in for the programs and an Outcome for the caller waiting on the result, and both are captured
// by pointer in the callbacks they hand out, so each must outlive the backend using it. Unless a
// test sets hold, answers come inside the call itself, so results can be checked without an event
// loop.
Q_DECLARE_METATYPE(tunneld::DnsBackendKind)

namespace {

// Equality covers the program, the arguments in order and the input, so a swapped argument fails a
// test just as a wrong program does. QCOMPARE on lists of calls needs this operator.
struct Call {
    QString program;
    QStringList args;
    QByteArray input;
    bool operator==(const Call &) const = default;
};

// Records every call; answers with exitCode (and its error text), or with the
// code given for a first argument in failing. Held calls are answered only
// when the test says so, as a program that is still running.
struct Recorder {
    QList<Call> calls;
    int exitCode = 0;
    QMap<QString, int> failing;
    bool hold = false;
    QList<std::function<void()>> held;
    CommandRunner runner()
    {
        return [this](const QString &program, const QStringList &args, const QByteArray &input, CommandDone done) {
            calls << Call{program, args, input};
            CommandResult r;
            // A code listed for the first argument wins over exitCode: with failing = {domain: 1}
            // and exitCode 0, only `resolvectl domain ...` fails. value(0) gives an empty string
            // for a call without arguments instead of reading past the end. The result is fixed
            // here, so changing either field later does not alter an answer already held.
            r.exitCode = failing.value(args.value(0), exitCode);
            r.errorOutput = r.exitCode ? QStringLiteral("Failed to set DNS configuration: Link mwc0 not known") : QString();
            if (hold)
                held << [done, r] { done(r); };
            else
                done(r);
        };
    }
    void answerHeld()
    {
        // Each answer is taken off the list before it is run, since running it may start the next
        // program and append to the same list. The loop then answers that one too, so a single
        // call can drain a whole chain of commands.
        while (!held.isEmpty())
            held.takeFirst()();
    }
};

// What a DnsDone reported: nothing yet, or the error text (empty: success).
struct Outcome {
    // Unset and empty mean different things here: a test that expects success must compare with a
    // set but empty string, or an apply that never reported would pass. A second report overwrites
    // the first.
    std::optional<QString> error;
    DnsDone done()
    {
        return [this](const QString &e) { error = e; };
    }
};

// Made-up paths: the recorder only notes them, so nothing has to exist there, and an expected call
// matches only if the backend used the path it was given in DnsTools.
const QString kResolvectl = QStringLiteral("/x/resolvectl");
const QString kResolvconf = QStringLiteral("/x/resolvconf");

DnsTools tools()
{
    return {QStringLiteral("/x/resolv.conf"), kResolvectl, kResolvconf};
}

} // namespace

QT_BEGIN_NAMESPACE
namespace QTest {
// Lets a failed QCOMPARE print the call that differs, for example "/x/resolvectl revert mwc0 <<<
// ". QTest frees the returned text with delete[], which is why it has to come from qstrdup.
template <>
char *toString(const Call &c)
{
    return qstrdup(qPrintable(c.program + u' ' + c.args.join(u' ') + QStringLiteral(" <<< ") + QString::fromLatin1(c.input)));
}
} // namespace QTest
QT_END_NAMESPACE

class TestDnsBackends : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void choice_data();
    void choice();
    void calls_data();
    void calls();
    void failureSaysWhat();
    void halfAppliedIsTakenBack();
    void revertStopsAnApplyUnderWay();
    void undoAfterCrash_data();
    void undoAfterCrash();
};

void TestDnsBackends::choice_data()
{
    QTest::addColumn<QString>("link");     // symlink target for resolv.conf, or empty
    QTest::addColumn<QByteArray>("content"); // file content when not a link
    QTest::addColumn<bool>("hasResolvectl");
    QTest::addColumn<bool>("hasResolvconf");
    QTest::addColumn<DnsBackendKind>("expected");

    // Relative, as in a usual /etc/resolv.conf link. From the test's temporary folder it normally
    // leads to no file, so the row passes only when the choice goes by the link's target text and
    // not by what can be read through it.
    const QString stub = QStringLiteral("../run/systemd/resolve/stub-resolv.conf");
    QTest::newRow("link to resolved's stub") << stub << QByteArray() << true << true << DnsBackendKind::Resolved;
    QTest::newRow("copy of the stub file") << QString() << QByteArray("# managed\nnameserver 127.0.0.53\noptions edns0\n")
                                           << true << false << DnsBackendKind::Resolved;
    QTest::newRow("stub but no resolvectl") << stub << QByteArray() << false << true << DnsBackendKind::Resolvconf;
    QTest::newRow("resolved in uplink mode: apps ask the servers directly")
        << QStringLiteral("/run/systemd/resolve/resolv.conf") << QByteArray() << true << false << DnsBackendKind::File;
    // Both tools are present, yet resolved is not chosen: an installed resolvectl counts for
    // nothing while the resolver file does not point at resolved.
    QTest::newRow("plain file, resolvconf installed")
        << QString() << QByteArray("nameserver 192.168.1.1\n") << true << true << DnsBackendKind::Resolvconf;
    QTest::newRow("plain file, nothing else") << QString() << QByteArray("nameserver 192.168.1.1\n") << false << false
                                              << DnsBackendKind::File;
    // With link and content both empty, choice() creates no file at all, so a missing resolver
    // file must lead to a usable answer and not to an error.
    QTest::newRow("no resolv.conf at all") << QString() << QByteArray() << false << false << DnsBackendKind::File;
}

void TestDnsBackends::choice()
{
    QFETCH(QString, link);
    QFETCH(QByteArray, content);
    QFETCH(bool, hasResolvectl);
    QFETCH(bool, hasResolvconf);
    QFETCH(DnsBackendKind, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DnsTools t{dir.filePath(QStringLiteral("resolv.conf")), dir.filePath(QStringLiteral("resolvectl")),
               dir.filePath(QStringLiteral("resolvconf"))};
    if (!link.isEmpty()) {
        QVERIFY(QFile::link(link, t.resolvConf));
    } else if (!content.isEmpty()) {
        QFile f(t.resolvConf);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
    }
    // Empty files with the execute bit set are enough to look installed, as chooseDnsBackend() is
    // given no runner to start them with. A QVERIFY that fails in here leaves only the lambda; the
    // failure is still recorded for the row.
    const auto tool = [](const QString &path) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    };
    if (hasResolvectl)
        tool(t.resolvectl);
    if (hasResolvconf)
        tool(t.resolvconf);
    QCOMPARE(chooseDnsBackend(t), expected);
}

void TestDnsBackends::calls_data()
{
    QTest::addColumn<DnsBackendKind>("kind");
    QTest::addColumn<DnsSettings>("settings");
    QTest::addColumn<QList<Call>>("applied");
    QTest::addColumn<QList<Call>>("reverted");

    const DnsSettings one{QStringLiteral("mwc0"), {QStringLiteral("10.66.0.1")}, {}};
    const DnsSettings two{QStringLiteral("mwc0"), {QStringLiteral("10.66.0.1"), QStringLiteral("fd66::1")},
                          {QStringLiteral("corp.example"), QStringLiteral("example.org")}};

    // The three commands must come in this order. The domain "~." is resolved's routing domain for
    // the root, which sends look-ups of every name to this link's servers; search domains, when
    // there are any, follow it in the same command, as in the next row.
    QTest::newRow("resolved: per-link servers, every name, default route")
        << DnsBackendKind::Resolved << one
        << QList<Call>{{kResolvectl, {QStringLiteral("dns"), QStringLiteral("mwc0"), QStringLiteral("10.66.0.1")}, {}},
                       {kResolvectl, {QStringLiteral("domain"), QStringLiteral("mwc0"), QStringLiteral("~.")}, {}},
                       {kResolvectl, {QStringLiteral("default-route"), QStringLiteral("mwc0"), QStringLiteral("yes")}, {}}}
        << QList<Call>{{kResolvectl, {QStringLiteral("revert"), QStringLiteral("mwc0")}, {}}};
    QTest::newRow("resolved: two families and search domains")
        << DnsBackendKind::Resolved << two
        << QList<Call>{{kResolvectl, {QStringLiteral("dns"), QStringLiteral("mwc0"), QStringLiteral("10.66.0.1"), QStringLiteral("fd66::1")}, {}},
                       {kResolvectl, {QStringLiteral("domain"), QStringLiteral("mwc0"), QStringLiteral("~."), QStringLiteral("corp.example"), QStringLiteral("example.org")}, {}},
                       {kResolvectl, {QStringLiteral("default-route"), QStringLiteral("mwc0"), QStringLiteral("yes")}, {}}}
        << QList<Call>{{kResolvectl, {QStringLiteral("revert"), QStringLiteral("mwc0")}, {}}};
    // Servers and search domains travel as resolver file text on standard input, not as arguments.
    // The record name tun.mwc0 must be the same for -a and -d, or the revert would leave the
    // tunnel's servers in force.
    QTest::newRow("resolvconf: one exclusive record of the tunnel's own")
        << DnsBackendKind::Resolvconf << two
        << QList<Call>{{kResolvconf, {QStringLiteral("-a"), QStringLiteral("tun.mwc0"), QStringLiteral("-m"), QStringLiteral("0"), QStringLiteral("-x")},
                        "nameserver 10.66.0.1\nnameserver fd66::1\nsearch corp.example example.org\n"}}
        << QList<Call>{{kResolvconf, {QStringLiteral("-d"), QStringLiteral("tun.mwc0"), QStringLiteral("-f")}, {}}};
}

void TestDnsBackends::calls()
{
    QFETCH(DnsBackendKind, kind);
    QFETCH(DnsSettings, settings);
    QFETCH(QList<Call>, applied);
    QFETCH(QList<Call>, reverted);

    Recorder rec;
    Outcome outcome;
    std::unique_ptr<DnsBackend> backend = applySystemDns(kind, tools(), settings, rec.runner(), outcome.done());
    QVERIFY(backend);
    QCOMPARE(rec.calls, applied);
    // The expected value is a set, empty string: the apply has to have reported, and reported
    // success.
    QCOMPARE(outcome.error, std::optional<QString>(QString()));
    // Cleared so that the next comparison sees the revert's commands alone.
    rec.calls.clear();
    bool revertDone = false;
    revertSystemDns(backend, [&revertDone] { revertDone = true; });
    QCOMPARE(rec.calls, reverted);
    QVERIFY(revertDone);
    // revertSystemDns() takes the pointer over and leaves it null, so the caller cannot revert the
    // same backend twice.
    QVERIFY(!backend);

    // The file is not a backend: the tunnel manager writes it itself.
    QVERIFY(!applySystemDns(DnsBackendKind::File, tools(), settings, rec.runner(), outcome.done()));
}

void TestDnsBackends::failureSaysWhat()
{
    Recorder rec;
    rec.exitCode = 1;
    Outcome outcome;
    (void)applySystemDns(DnsBackendKind::Resolved, tools(), {QStringLiteral("mwc0"), {QStringLiteral("10.66.0.1")}, {}},
                         rec.runner(), outcome.done());
    // The message must carry both the full command line and the program's own error text. The
    // optional is tested first, so a missing report fails with "no outcome" instead of being
    // dereferenced.
    QVERIFY2(outcome.error && outcome.error->contains(QStringLiteral("resolvectl dns mwc0 10.66.0.1"))
                 && outcome.error->contains(QStringLiteral("Link mwc0 not known")),
             qPrintable(outcome.error.value_or(QStringLiteral("no outcome"))));
    QCOMPARE(rec.calls.size(), 1); // stops at the first failure, which set nothing
}

void TestDnsBackends::halfAppliedIsTakenBack()
{
    // The servers went on the link, the routing domain did not: the link is
    // handed back before the failure is reported.
    Recorder rec;
    rec.failing.insert(QStringLiteral("domain"), 1);
    Outcome outcome;
    std::unique_ptr<DnsBackend> backend = applySystemDns(
        DnsBackendKind::Resolved, tools(), {QStringLiteral("mwc0"), {QStringLiteral("10.66.0.1")}, {}}, rec.runner(),
        outcome.done());
    const QList<Call> expected{
        {kResolvectl, {QStringLiteral("dns"), QStringLiteral("mwc0"), QStringLiteral("10.66.0.1")}, {}},
        {kResolvectl, {QStringLiteral("domain"), QStringLiteral("mwc0"), QStringLiteral("~.")}, {}},
        {kResolvectl, {QStringLiteral("revert"), QStringLiteral("mwc0")}, {}}};
    QCOMPARE(rec.calls, expected);
    // The reported error names the domain command that failed, not the revert that ran after it.
    // default-route is missing from the calls above because the apply ended at the failure.
    QVERIFY2(outcome.error && outcome.error->contains(QStringLiteral("resolvectl domain mwc0 ~.")),
             qPrintable(outcome.error.value_or(QStringLiteral("no outcome"))));
}

void TestDnsBackends::revertStopsAnApplyUnderWay()
{
    // A stop while `resolvectl dns` still runs: the revert comes after it and
    // nothing of the apply follows.
    Recorder rec;
    rec.hold = true;
    Outcome outcome;
    std::unique_ptr<DnsBackend> backend = applySystemDns(
        DnsBackendKind::Resolved, tools(), {QStringLiteral("mwc0"), {QStringLiteral("10.66.0.1")}, {}}, rec.runner(),
        outcome.done());
    // Only the first command has started: the next one waits for the answer of the one before.
    QCOMPARE(rec.calls.size(), 1);
    bool reverted = false;
    revertSystemDns(backend, [&reverted] { reverted = true; });
    rec.answerHeld();
    rec.answerHeld();
    const QList<Call> expected{
        {kResolvectl, {QStringLiteral("dns"), QStringLiteral("mwc0"), QStringLiteral("10.66.0.1")}, {}},
        {kResolvectl, {QStringLiteral("revert"), QStringLiteral("mwc0")}, {}}};
    QCOMPARE(rec.calls, expected);
    QVERIFY(reverted);
    // An interrupted apply still reports, and with an error, so whoever waits for it neither hangs
    // nor takes the DNS settings to be in force.
    QVERIFY(outcome.error && !outcome.error->isEmpty());
}

void TestDnsBackends::undoAfterCrash_data()
{
    QTest::addColumn<QJsonObject>("record");
    QTest::addColumn<QList<Call>>("expected");
    QTest::newRow("resolved") << systemDnsRecord(DnsBackendKind::Resolved, QStringLiteral("mwc0"))
                              << QList<Call>{{kResolvectl, {QStringLiteral("revert"), QStringLiteral("mwc0")}, {}}};
    QTest::newRow("resolvconf") << systemDnsRecord(DnsBackendKind::Resolvconf, QStringLiteral("mwc0"))
                                << QList<Call>{{kResolvconf, {QStringLiteral("-d"), QStringLiteral("tun.mwc0"), QStringLiteral("-f")}, {}}};
    QTest::newRow("no record") << QJsonObject() << QList<Call>{};
    // The backend name is valid here and the interface is valid in the next row, so each row shows
    // that one bad field alone is enough for nothing to be run.
    QTest::newRow("a record naming no valid interface")
        << QJsonObject{{QStringLiteral("backend"), QStringLiteral("resolvconf")}, {QStringLiteral("interface"), QStringLiteral("../../x")}}
        << QList<Call>{};
    QTest::newRow("an unknown backend")
        << QJsonObject{{QStringLiteral("backend"), QStringLiteral("file")}, {QStringLiteral("interface"), QStringLiteral("mwc0")}}
        << QList<Call>{};
}

void TestDnsBackends::undoAfterCrash()
{
    QFETCH(QJsonObject, record);
    QFETCH(QList<Call>, expected);
    Recorder rec;
    QString line;
    undoSystemDns(record, tools(), rec.runner(), [&line](const QString &l) { line = l; });
    QCOMPARE(rec.calls, expected);
    // A log line is expected exactly when something was undone; line also stays empty if the
    // callback is never called.
    QCOMPARE(line.isEmpty(), expected.isEmpty());
}

// Runs on a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestDnsBackends)
#include "tst_dns_backends.moc"
