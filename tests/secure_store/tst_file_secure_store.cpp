// The file secure store on the real file system: entries and modes (with a umask that would let
// anyone read), a write killed between its flush and its rename, two processes writing at once,
// and files that are not the store's (damaged, a link, too big), which are reported and kept.
#include "chosen_secure_store.h"
#include "file_secure_store.h"
#include "wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace merlon;

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return mode_t(-1);
    return st.st_mode & 07777;
}

// Temporary files of the store still in its folder.
QStringList leftovers(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral(".secrets.json.*")}, QDir::Files | QDir::Hidden);
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestFileSecureStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void keepsEntriesForItsOwnerOnly();
    void unusableFilesAreReportedAndKept_data();
    void unusableFilesAreReportedAndKept();
    void aWriteKilledBeforeItsRenameKeepsThePreviousContent();
    void writersInTwoProcessesLoseNoEntry();
    void aReadClosesWhatOthersCouldRead();
    void theChoiceFileIsNeverWrittenThroughALink();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_folder;
};

void TestFileSecureStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The parent does not exist yet: the store makes the whole path.
    m_folder = m_dir->filePath(QStringLiteral("data/merlon-vpn"));
}

void TestFileSecureStore::cleanup() { m_dir.reset(); }

void TestFileSecureStore::keepsEntriesForItsOwnerOnly()
{
    // With umask 0 a careless create would give 0666 and 0777: the modes must not depend on it.
    const mode_t previousMask = ::umask(0);
    const auto restoreMask = qScopeGuard([previousMask] { ::umask(previousMask); });

    FileSecureStore store(m_folder);
    QCOMPARE(merlon::test::waitFor(store.read(QStringLiteral("merlon_device_id"))), std::optional<QString>());

    // Every temporary file is 0600 already when the content is in it, before the rename.
    QStringList tempModes;
    store.beforeRename = [&] {
        for (const QString &name : leftovers(m_folder))
            tempModes << QString::number(modeOf(QDir(m_folder).filePath(name)), 8);
    };
    merlon::test::waitFor(store.write(QStringLiteral("merlon_device_id"), QStringLiteral("id-1")));
    merlon::test::waitFor(store.write(QStringLiteral("merlon_auth_session"), QStringLiteral("{\"é\": \"’\"}")));
    merlon::test::waitFor(store.write(QStringLiteral("merlon_device_id"), QStringLiteral("id-2")));
    QCOMPARE(tempModes, QStringList(3, QStringLiteral("600")));

    QCOMPARE(modeOf(m_folder), mode_t(0700));
    QCOMPARE(modeOf(store.filePath()), mode_t(0600));
    QVERIFY(leftovers(m_folder).isEmpty());
    for (const QFileInfo &entry : QDir(m_folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        QVERIFY2((modeOf(entry.filePath()) & 077) == 0, qPrintable(entry.fileName()));

    // A second store on the same folder (another process would do the same) sees the entries.
    FileSecureStore other(m_folder);
    QCOMPARE(merlon::test::waitFor(other.read(QStringLiteral("merlon_device_id"))), std::optional<QString>(QStringLiteral("id-2")));
    QCOMPARE(merlon::test::waitFor(other.read(QStringLiteral("merlon_auth_session"))),
             std::optional<QString>(QStringLiteral("{\"é\": \"’\"}")));

    merlon::test::waitFor(other.remove(QStringLiteral("merlon_device_id")));
    QCOMPARE(merlon::test::waitFor(store.read(QStringLiteral("merlon_device_id"))), std::optional<QString>());
    QCOMPARE(store.entries().keys(), QStringList{QStringLiteral("merlon_auth_session")});

    // A folder someone opened to others is closed again on the next write.
    QVERIFY(::chmod(QFile::encodeName(m_folder).constData(), 0755) == 0);
    merlon::test::waitFor(store.write(QStringLiteral("merlon_wg_public_key"), QStringLiteral("pub")));
    QCOMPARE(modeOf(m_folder), mode_t(0700));

    store.clear();
    QVERIFY(!QFile::exists(store.filePath()));
    QVERIFY(store.entries().isEmpty());
}

void TestFileSecureStore::unusableFilesAreReportedAndKept_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("link");
    QTest::newRow("not JSON") << QByteArray("merlon_device_id=abc\n") << false;
    QTest::newRow("cut short") << QByteArray("{\"merlon_device_id\": \"ab") << false;
    QTest::newRow("not an object") << QByteArray("[\"merlon_device_id\"]") << false;
    QTest::newRow("a value that is not text") << QByteArray("{\"merlon_device_id\": 42}") << false;
    QTest::newRow("bigger than a store") << QByteArray("{\"a\": \"" + QByteArray(1024 * 1024, 'x') + "\"}") << false;
    QTest::newRow("a link to another file") << QByteArray("{\"merlon_device_id\": \"elsewhere\"}") << true;
}

void TestFileSecureStore::unusableFilesAreReportedAndKept()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, link);
    QVERIFY(QDir().mkpath(m_folder));
    FileSecureStore store(m_folder);
    QString target = store.filePath();
    if (link) {
        target = m_dir->filePath(QStringLiteral("elsewhere.json"));
        QVERIFY(QFile::link(target, store.filePath()));
    }
    writeRaw(target, content);

    QVERIFY_THROWS_EXCEPTION(SecureStoreError, merlon::test::waitFor(store.read(QStringLiteral("merlon_device_id"))));
    QVERIFY_THROWS_EXCEPTION(SecureStoreError,
                             merlon::test::waitFor(store.write(QStringLiteral("merlon_device_id"), QStringLiteral("new"))));
    QVERIFY_THROWS_EXCEPTION(SecureStoreError, merlon::test::waitFor(store.remove(QStringLiteral("merlon_device_id"))));
    QCOMPARE(contentOf(target), content);
    QCOMPARE(QFileInfo(store.filePath()).isSymLink(), link);
    QVERIFY(leftovers(m_folder).isEmpty());
}

void TestFileSecureStore::aWriteKilledBeforeItsRenameKeepsThePreviousContent()
{
    FileSecureStore store(m_folder);
    merlon::test::waitFor(store.write(QStringLiteral("merlon_auth_session"), QStringLiteral("previous")));
    merlon::test::waitFor(store.write(QStringLiteral("merlon_device_id"), QStringLiteral("id")));
    const QByteArray before = contentOf(store.filePath());

    QProcess writer;
    writer.start(QStringLiteral(MERLON_FILE_STORE_WRITER),
                 {m_folder, QStringLiteral("torn"), QStringLiteral("merlon_auth_session"), QStringLiteral("next")});
    QVERIFY(writer.waitForStarted());
    // It prints "renaming" once its new content is flushed to its temporary file, then stops.
    while (!writer.canReadLine() && writer.state() == QProcess::Running)
        writer.waitForReadyRead(60000);
    QCOMPARE(writer.readLine(), QByteArray("renaming\n"));
    QCOMPARE(leftovers(m_folder).size(), 1);
    writer.kill();
    QVERIFY(writer.waitForFinished());

    // The previous version, whole; the orphan is 0600 like everything else here.
    QCOMPARE(contentOf(store.filePath()), before);
    QCOMPARE(merlon::test::waitFor(store.read(QStringLiteral("merlon_auth_session"))), std::optional<QString>(QStringLiteral("previous")));
    const QStringList orphans = leftovers(m_folder);
    QCOMPARE(orphans.size(), 1);
    QCOMPARE(modeOf(QDir(m_folder).filePath(orphans.first())), mode_t(0600));

    // The next write goes through and sweeps the orphan away.
    merlon::test::waitFor(store.write(QStringLiteral("merlon_auth_session"), QStringLiteral("after")));
    QCOMPARE(merlon::test::waitFor(store.read(QStringLiteral("merlon_auth_session"))), std::optional<QString>(QStringLiteral("after")));
    QCOMPARE(merlon::test::waitFor(store.read(QStringLiteral("merlon_device_id"))), std::optional<QString>(QStringLiteral("id")));
    QVERIFY(leftovers(m_folder).isEmpty());
}

void TestFileSecureStore::writersInTwoProcessesLoseNoEntry()
{
    const int each = 30;
    QProcess first, second;
    for (auto [process, prefix] : {std::pair{&first, "a"}, std::pair{&second, "b"}})
        process->start(QStringLiteral(MERLON_FILE_STORE_WRITER),
                       {m_folder, QStringLiteral("many"), QString::fromLatin1(prefix), QString::number(each)});
    for (QProcess *process : {&first, &second}) {
        QVERIFY(process->waitForFinished(60000));
        QVERIFY2(process->exitCode() == 0, process->readAllStandardError().constData());
    }
    const QMap<QString, QString> entries = FileSecureStore(m_folder).entries();
    QCOMPARE(entries.size(), 2 * each);
    for (int i = 0; i < each; ++i) {
        QCOMPARE(entries.value(QStringLiteral("a-%1").arg(i)), QString::number(i));
        QCOMPARE(entries.value(QStringLiteral("b-%1").arg(i)), QString::number(i));
    }
    QVERIFY(leftovers(m_folder).isEmpty());
}

// A folder and a file someone opened to others (an archive restored, a careless chmod) are
// closed again by the first use, a read-only one included: a read may be all a session does.
void TestFileSecureStore::aReadClosesWhatOthersCouldRead()
{
    FileSecureStore store(m_folder);
    merlon::test::waitFor(store.write(QStringLiteral("merlon_device_id"), QStringLiteral("id-1")));
    QVERIFY(::chmod(QFile::encodeName(m_folder).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(store.filePath()).constData(), 0644) == 0);
    QCOMPARE(
        merlon::test::waitFor(FileSecureStore(m_folder).read(QStringLiteral("merlon_device_id"))),
        std::optional<QString>(QStringLiteral("id-1")));
    QCOMPARE(modeOf(m_folder), mode_t(0700));
    QCOMPARE(modeOf(store.filePath()), mode_t(0600));
}

// The store-choice file is replaced, never written through: a symlink planted under its name
// leaves the file it points at untouched.
void TestFileSecureStore::theChoiceFileIsNeverWrittenThroughALink()
{
    const QString victim = m_dir->filePath(QStringLiteral("victim.txt"));
    writeRaw(victim, "the user's own file\n");
    FileSecureStore(m_folder).prepareFolder();
    const QString choice = QDir(m_folder).filePath(QStringLiteral("store"));
    QVERIFY(QFile::link(victim, choice));
    ChosenSecureStore::chooseFileStore(m_folder, true);
    QCOMPARE(contentOf(victim), QByteArray("the user's own file\n"));
    QVERIFY(QFileInfo(choice).isFile() && !QFileInfo(choice).isSymLink());
    QCOMPARE(modeOf(choice), mode_t(0600));
    QVERIFY(ChosenSecureStore::fileStoreChosen(m_folder));
    QVERIFY(QDir(m_folder)
                .entryList({QStringLiteral(".store.*")}, QDir::Files | QDir::Hidden)
                .isEmpty());
}

QTEST_GUILESS_MAIN(TestFileSecureStore)
#include "tst_file_secure_store.moc"
