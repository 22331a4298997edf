// The helper's on-disk record of what it changed: it must survive the process
// (a second store on the same folder sees it), put files back exactly, and
// refuse a folder others could tamper with.
#include "state_store.h"
#include "system_tools.h"
#include "tunnel_resume.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace tunneld;

namespace {

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

} // namespace

class TestStateStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void recordsOutliveTheStore();
    void filesComeBackAsTheyWere_data();
    void filesComeBackAsTheyWere();
    void refusesUnsafeFolders_data();
    void refusesUnsafeFolders();
    void oneHelperPerFolder();
    void unusableStateFileIsSetAside_data();
    void unusableStateFileIsSetAside();
    void restoresOnlyOverItsOwnContent_data();
    void restoresOnlyOverItsOwnContent();
    void anUnchangedLinkNeedsNoWrite();
    void keepsTheTunnelForARestart();
    void refusesRecordsItWouldNeverWrite_data();
    void refusesRecordsItWouldNeverWrite();
    void writesAFileThatCannotBeReplaced_data();
    void writesAFileThatCannotBeReplaced();
    void undoneRecordsGoOnceSettled_data();
    void undoneRecordsGoOnceSettled();
};

void TestStateStore::recordsOutliveTheStore()
{
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("state"));
    {
        StateStore store(dir);
        store.open();
        QVERIFY(store.isEmpty());
        store.setValue(QStringLiteral("interface"), QJsonObject{{QStringLiteral("name"), QStringLiteral("wgx")}});
        store.setValue(QStringLiteral("policy_rules"), QJsonArray{1, 2});
        store.remove(QStringLiteral("policy_rules"));
    } // as if killed: nothing is written at destruction
    QFileInfo info(dir);
    QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
    QCOMPARE(QFileInfo(dir + QStringLiteral("/state.json")).permissions() & QFile::ReadOther, QFile::Permissions());
    StateStore again(dir);
    again.open();
    QCOMPARE(again.value(QStringLiteral("interface")).toObject().value(u"name").toString(), QStringLiteral("wgx"));
    QVERIFY(again.value(QStringLiteral("policy_rules")).isUndefined());
    QVERIFY(QDir(dir).entryList(QDir::Files) == QStringList{QStringLiteral("state.json")}); // no temporary left over
}

void TestStateStore::undoneRecordsGoOnceSettled_data()
{
    // What happens between a teardown's undo and the flush that records it.
    QTest::addColumn<QString>("then"); // "settled", "killed" or "recorded again"
    QTest::newRow("settled: the records of what was undone are gone") << "settled";
    QTest::newRow("killed before: the records stay, the file is already back") << "killed";
    QTest::newRow("a new tunnel records the same names before: they are its own") << "recorded again";
}

void TestStateStore::undoneRecordsGoOnceSettled()
{
    QFETCH(QString, then);
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("state"));
    const QString target = tmp.filePath(QStringLiteral("resolv.conf"));
    const QByteArray original = "nameserver 192.0.2.53\n";
    writeFile(target, original);
    {
        StateStore store(dir);
        store.open();
        store.setValues(QJsonObject{{QStringLiteral("policy_rules"), QJsonArray{1}},
                                    {QStringLiteral("displaced_routes"), QJsonArray{2}}});
        store.backupFile(target);
        writeFile(target, "# written by merlon-tunneld for wgx\nnameserver 10.66.0.1\n");

        store.removeLater(QStringLiteral("policy_rules"));
        store.removeLater(QStringLiteral("displaced_routes"));
        QCOMPARE(store.restoreFileLater(target, "# written by merlon-tunneld for "),
                 StateStore::Restore::Restored);
        QCOMPARE(readFile(target), original); // back at once, before anything reaches the disk
        QVERIFY(store.unsettled());
        if (then == u"recorded again") {
            store.setValue(QStringLiteral("policy_rules"), QJsonArray{3});
            store.backupFile(target);
        }
        if (then != u"killed")
            store.settle();
    } // killed here, or after the settle
    StateStore again(dir);
    again.open();
    QCOMPARE(readFile(target), original);
    if (then == u"settled") {
        QVERIFY(again.isEmpty());
    } else if (then == u"killed") {
        // The next helper undoes it all again, which finds everything as it was.
        QCOMPARE(again.value(QStringLiteral("policy_rules")).toArray(), QJsonArray{1});
        QCOMPARE(again.value(QStringLiteral("displaced_routes")).toArray(), QJsonArray{2});
        QCOMPARE(again.restoreFile(target), StateStore::Restore::AlreadyThere);
        QCOMPARE(readFile(target), original);
    } else {
        QCOMPARE(again.value(QStringLiteral("policy_rules")).toArray(), QJsonArray{3});
        QVERIFY(again.value(QStringLiteral("displaced_routes")).isUndefined());
        QVERIFY(again.hasBackup(target));
    }
}

void TestStateStore::filesComeBackAsTheyWere_data()
{
    QTest::addColumn<QString>("before"); // "file", "none" or "link"
    QTest::newRow("a file with content and mode") << "file";
    QTest::newRow("no file") << "none";
    QTest::newRow("a symlink") << "link";
}

void TestStateStore::filesComeBackAsTheyWere()
{
    QFETCH(QString, before);
    QTemporaryDir tmp;
    const QString target = tmp.filePath(QStringLiteral("resolv.conf"));
    const QByteArray original = "nameserver 192.0.2.53\n# keep me\n";
    if (before == u"file") {
        writeFile(target, original);
        QVERIFY(::chmod(QFile::encodeName(target).constData(), 0640) == 0);
    } else if (before == u"link") {
        QVERIFY(QFile::link(QStringLiteral("../run/stub-resolv.conf"), target));
    }
    {
        StateStore store(tmp.filePath(QStringLiteral("state")));
        store.open();
        store.backupFile(target);
        QFile::remove(target);
        writeFile(target, "nameserver 10.66.0.1\n");
        store.backupFile(target); // a second change keeps the first original
        QVERIFY(store.hasBackup(target));
    } // killed here
    StateStore store(tmp.filePath(QStringLiteral("state")));
    store.open();
    QCOMPARE(store.backedUpFiles(), QStringList{target});
    store.restoreFile(target);
    QVERIFY(store.isEmpty());
    const QFileInfo info(target);
    if (before == u"file") {
        QCOMPARE(readFile(target), original);
        struct stat st{};
        QVERIFY(::stat(QFile::encodeName(target).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, 0640u);
    } else if (before == u"none") {
        QVERIFY(!info.exists() && !info.isSymLink());
    } else {
        QVERIFY(info.isSymLink());
        QCOMPARE(QFile::encodeName(info.symLinkTarget()).endsWith("run/stub-resolv.conf"), true);
    }
}

void TestStateStore::refusesUnsafeFolders_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("open to others") << "open" << "closed to others";
    QTest::newRow("a symlink to a folder") << "symlink"
                                           << "cannot open the state folder";
}

void TestStateStore::refusesUnsafeFolders()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("state"));
    if (kind == u"open") {
        QVERIFY(QDir().mkdir(dir));
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0777) == 0);
    } else if (kind == u"symlink") {
        QVERIFY(QDir().mkdir(tmp.filePath(QStringLiteral("elsewhere"))));
        QVERIFY(QFile::link(tmp.filePath(QStringLiteral("elsewhere")), dir));
    }
    StateStore store(dir);
    try {
        store.open();
        QFAIL("opened an unsafe state folder");
    } catch (const SystemError &e) {
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
    }
}

void TestStateStore::oneHelperPerFolder()
{
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("state"));
    StateStore first(dir);
    first.open();
    StateStore second(dir);
    QVERIFY_THROWS_EXCEPTION(SystemError, second.open());
}

// A state file the helper did not write is never read as records, and never
// keeps the helper from starting: it is moved aside, as it is, and reported.
void TestStateStore::unusableStateFileIsSetAside_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("damaged") << "damaged"
                             << "is damaged";
    QTest::newRow("a FIFO") << "fifo"
                            << "not a regular file";
    QTest::newRow("a symlink to /dev/zero") << "link"
                                            << "cannot open";
    QTest::newRow("writable by others") << "open"
                                        << "others can write";
    QTest::newRow("larger than ever written") << "huge"
                                              << "larger than";
}

void TestStateStore::unusableStateFileIsSetAside()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("state"));
    const QString file = dir + QStringLiteral("/state.json");
    const QByteArray path = QFile::encodeName(file);
    QVERIFY(::mkdir(QFile::encodeName(dir).constData(), 0700) == 0);
    if (kind == u"damaged") {
        writeFile(file, "{\"records\": ");
    } else if (kind == u"fifo") {
        QVERIFY(::mkfifo(path.constData(), 0600) == 0);
    } else if (kind == u"link") {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), file));
    } else if (kind == u"open") {
        writeFile(file, R"({"records": {"interface": {"name": "wgx"}}, "files": {}})");
        QVERIFY(::chmod(path.constData(), 0666) == 0);
    } else {
        writeFile(file, QByteArray(StateStore::kMaxStateBytes + 1, ' '));
    }
    StateStore store(dir);
    store.open();
    QVERIFY2(store.setAside().contains(reason), qPrintable(store.setAside()));
    QVERIFY(store.isEmpty());
    QVERIFY(QFileInfo(file + QStringLiteral(".unusable")).isSymLink() ||
            QFileInfo::exists(file + QStringLiteral(".unusable")));
    QVERIFY(!QFileInfo(file).exists() && !QFileInfo(file).isSymLink());
    store.setValue(QStringLiteral("interface"), QJsonObject{}); // and it records afresh
    StateStore::Restore r = store.restoreFile(QStringLiteral("/nonexistent"));
    QCOMPARE(r, StateStore::Restore::NoBackup);
}

// A resolver file someone else rewrote after the helper changed it (DHCP
// renewing its lease) is theirs: the older original never goes back over it.
void TestStateStore::restoresOnlyOverItsOwnContent_data()
{
    QTest::addColumn<QByteArray>("current"); // "<none>": no file
    QTest::addColumn<int>("result");
    const int restored = int(StateStore::Restore::Restored);
    const int leftAlone = int(StateStore::Restore::LeftAlone);
    QTest::newRow("our content") << QByteArray("# ours wgx\nnameserver 10.66.0.1\n") << restored;
    QTest::newRow("no file") << QByteArray("<none>") << restored;
    QTest::newRow("a newer file from DHCP") << QByteArray("nameserver 192.0.2.7\n") << leftAlone;
    QTest::newRow("a newer symlink") << QByteArray("<link>") << leftAlone;
    // Never replaced (a start that failed before writing, a file that could not be written):
    // nothing to write, so nothing that can fail, in a read-only folder too.
    QTest::newRow("still the original")
        << QByteArray("nameserver 192.0.2.53\n") << int(StateStore::Restore::AlreadyThere);
}

void TestStateStore::restoresOnlyOverItsOwnContent()
{
    QFETCH(QByteArray, current);
    QFETCH(int, result);
    const bool restored = result != int(StateStore::Restore::LeftAlone);
    QTemporaryDir tmp;
    const QString target = tmp.filePath(QStringLiteral("resolv.conf"));
    const QByteArray original = "nameserver 192.0.2.53\n";
    writeFile(target, original);
    StateStore store(tmp.filePath(QStringLiteral("state")));
    store.open();
    store.backupFile(target);
    QFile::remove(target);
    if (current == "<link>")
        QVERIFY(QFile::link(QStringLiteral("/run/elsewhere.conf"), target));
    else if (current != "<none>")
        writeFile(target, current);
    const StateStore::Restore r = store.restoreFile(target, "# ours ");
    QCOMPARE(int(r), result);
    QVERIFY(store.isEmpty());
    if (restored)
        QCOMPARE(readFile(target), original);
    else if (current == "<link>")
        QVERIFY(QFileInfo(target).isSymLink());
    else
        QCOMPARE(readFile(target), current);
}

// /etc/resolv.conf as a symlink in a read-only /etc: the start could not replace it, so its
// backup must not become a record that can never be put back.
void TestStateStore::anUnchangedLinkNeedsNoWrite()
{
    QTemporaryDir tmp;
    const QString target = tmp.filePath(QStringLiteral("resolv.conf"));
    QVERIFY(QFile::link(QStringLiteral("../run/stub-resolv.conf"), target));
    StateStore store(tmp.filePath(QStringLiteral("state")));
    store.open();
    store.backupFile(target);
    QCOMPARE(int(store.restoreFile(target, "# ours")), int(StateStore::Restore::AlreadyThere));
    QVERIFY(store.isEmpty());
    QCOMPARE(QFileInfo(target).symLinkTarget(),
             QFileInfo(tmp.filePath(QStringLiteral("../run/stub-resolv.conf"))).absoluteFilePath());
}

// The tunnel to bring back after a restart: only its owner can read it, it comes back exactly,
// a stop forgets it, and a file the helper did not write is never used.
void TestStateStore::keepsTheTunnelForARestart()
{
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("state"));
    StateStore store(dir);
    store.open();
    TunnelResume resume(store.directory());
    QVERIFY(!resume.load());
    const QString config = QStringLiteral("[Interface]\nPrivateKey = k\n# café ’\n");
    resume.save(config, QStringLiteral("wgmerlon"));
    struct stat st {};
    QVERIFY(::lstat(QFile::encodeName(resume.path()).constData(), &st) == 0);
    QCOMPARE(st.st_mode & 07777, 0600u);
    const auto saved = TunnelResume(dir).load();
    QVERIFY(saved);
    QCOMPARE(saved->config, config);
    QCOMPARE(saved->interface, QStringLiteral("wgmerlon"));
    resume.forget();
    QVERIFY(!resume.load());
    resume.forget(); // twice is fine

    writeFile(resume.path(), "[Interface]\nPrivateKey = k\n");
    QVERIFY(::chmod(QFile::encodeName(resume.path()).constData(), 0600) == 0);
    QVERIFY_THROWS_EXCEPTION(SystemError, (void)resume.load()); // not written by the helper
    resume.forget();
    resume.save(config, QStringLiteral("wgmerlon"));
    QVERIFY(::chmod(QFile::encodeName(resume.path()).constData(), 0666) == 0);
    QVERIFY_THROWS_EXCEPTION(SystemError, (void)resume.load()); // others could have changed it
    resume.forget();
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), resume.path()));
    QVERIFY_THROWS_EXCEPTION(SystemError, (void)resume.load());
}

// Records in a state file are acted on only when they are what backupFile()
// itself would have written.
void TestStateStore::refusesRecordsItWouldNeverWrite_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::newRow("set-uid mode") << QByteArray(
        R"({"existed": true, "mode": 2559, "data": "eAo="})");
    QTest::newRow("mode writable by all")
        << QByteArray(R"({"existed": true, "mode": 438, "data": "eAo="})");
    QTest::newRow("data that is not base64")
        << QByteArray(R"({"existed": true, "mode": 420, "data": "!!"})");
    QTest::newRow("a link with a control character")
        << QByteArray("{\"existed\": true, \"symlink\": \"a\\nb\"}");
    QTest::newRow("no existed flag") << QByteArray(R"({"mode": 420, "data": "eAo="})");
}

void TestStateStore::refusesRecordsItWouldNeverWrite()
{
    QFETCH(QByteArray, entry);
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("state"));
    const QString target = tmp.filePath(QStringLiteral("resolv.conf"));
    writeFile(target, "# ours\n");
    QVERIFY(::mkdir(QFile::encodeName(dir).constData(), 0700) == 0);
    writeFile(dir + QStringLiteral("/state.json"), "{\"records\": {}, \"files\": {\"" +
                                                       QFile::encodeName(target) + "\": " + entry +
                                                       "}}");
    QVERIFY(::chmod(QFile::encodeName(dir + QStringLiteral("/state.json")).constData(), 0600) == 0);
    StateStore store(dir);
    store.open();
    QVERIFY(store.setAside().isEmpty());
    QVERIFY_THROWS_EXCEPTION(SystemError, store.restoreFile(target, "# ours"));
    QCOMPARE(readFile(target), QByteArray("# ours\n"));
    struct stat st {};
    QVERIFY(::lstat(QFile::encodeName(target).constData(), &st) == 0);
    QVERIFY(S_ISREG(st.st_mode) && (st.st_mode & 07002) == 0);
}

// The service's sandbox leaves /etc read-only and bind-mounts /etc/resolv.conf
// read-write onto itself: the file can be written, but no temporary can be
// made next to it and nothing can be renamed onto it. run_in_sealed_folder.sh
// builds that shape (and a mounted file in a writable folder, where only the
// rename fails) in a mount namespace of its own and names the files here.
void TestStateStore::writesAFileThatCannotBeReplaced_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<bool>("folderReadOnly");
    QTest::newRow("read-only folder, file mounted on itself") << "MERLON_SEALED_FILE" << true;
    QTest::newRow("writable folder, file mounted on itself") << "MERLON_MOUNTED_FILE" << false;
}

void TestStateStore::writesAFileThatCannotBeReplaced()
{
    QFETCH(QString, variable);
    QFETCH(bool, folderReadOnly);
    const QString target = qEnvironmentVariable(variable.toLatin1().constData());
    if (target.isEmpty())
        QSKIP("needs files mounted on themselves: run through run_in_sealed_folder.sh");
    const QString folder = QFileInfo(target).path();
    const QByteArray pathBytes = QFile::encodeName(target);
    // The shape itself: a read-only folder refuses new files; the file takes writes.
    if (folderReadOnly)
        QVERIFY(::mkdir(QFile::encodeName(folder + QStringLiteral("/probe")).constData(), 0700) != 0 && errno == EROFS);
    const QByteArray original = readFile(target);
    struct stat before{};
    QVERIFY(::stat(pathBytes.constData(), &before) == 0);

    QTemporaryDir tmp;
    const QString stateDir = tmp.filePath(QStringLiteral("state"));
    const QByteArray tunnel = "# merlon\nnameserver 10.66.0.1\nsearch vpn.example\n";
    {
        StateStore store(stateDir);
        store.open();
        store.backupFile(target);
        writeFileAtomically(target, tunnel, 0644, Durability::ProcessDeath);
        QCOMPARE(readFile(target), tunnel);
        writeFileAtomically(target, "nameserver 10.66.0.2\n", 0644); // shorter: nothing of the old left
        QCOMPARE(readFile(target), QByteArray("nameserver 10.66.0.2\n"));
    } // killed while connected
    StateStore store(stateDir);
    store.open();
    store.restoreFile(target);
    QCOMPARE(readFile(target), original);
    QVERIFY(store.isEmpty());
    struct stat after{};
    QVERIFY(::stat(pathBytes.constData(), &after) == 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QFileInfo(target).fileName()});

    // A file that is not there cannot be made there: a clear error, no write elsewhere.
    if (folderReadOnly)
        QVERIFY_THROWS_EXCEPTION(SystemError,
                                 writeFileAtomically(folder + QStringLiteral("/missing.conf"), tunnel, 0644));
}

QTEST_GUILESS_MAIN(TestStateStore)
#include "tst_state_store.moc"
