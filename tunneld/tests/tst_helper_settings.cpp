// The owner's choices as the helper keeps them: what a client may pass as a
// host to keep reachable, the file they live in, and telling a boot from a
// restart.
#include "boot_marker.h"
#include "helper_settings.h"
#include "state_store.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tunneld;

// Covers the path of the owner's choices from a client's text to the file and back.
// parseAllowedHost() accepts or refuses one host, SettingsStore writes and reads the settings, and
// HelperSettings::fromJson() judges the fields inside. The common rule is that bad input is
// refused whole: a damaged file gives the defaults plus a reason, not the part that could still be
// read. The boot check stands apart and keeps its own record in a state folder.
class TestHelperSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void allowedHost_data();
    void allowedHost();
    void keptAcrossRuns();
    void untrustedFile_data();
    void untrustedFile();
    void hostileFields_data();
    void hostileFields();
    void bootOrRestart();
};

// The second column is the form toString() gives back, which is also the form used as key for the
// pinned addresses.
void TestHelperSettings::allowedHost_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed"); // empty: refused

    // Names are put in lower case and a missing port becomes 443, so different spellings of one
    // host compare equal.
    QTest::newRow("name") << "Auth.Example.com"
                          << "auth.example.com:443";
    QTest::newRow("name and port") << "provisioning.example.com:8443"
                                   << "provisioning.example.com:8443";
    QTest::newRow("IPv4") << "127.0.0.1:18080"
                          << "127.0.0.1:18080";
    QTest::newRow("IPv6 in brackets") << "[2001:db8::1]:443"
                                      << "[2001:db8::1]:443";
    // With several colons and no brackets the whole text is the address, so the last group is not
    // taken for a port. The written form adds the brackets, which makes the port unambiguous.
    QTest::newRow("bare IPv6") << "2001:db8::1"
                               << "[2001:db8::1]:443";
    QTest::newRow("URL") << "https://auth.example.com/"
                         << "";
    QTest::newRow("path") << "auth.example.com/login"
                          << "";
    QTest::newRow("space") << "auth example.com"
                           << "";
    // Copied into a ruleset, this text would close a set and add a rule of its own.
    QTest::newRow("nft syntax") << "1.2.3.4 } accept; {"
                                << "";
    // Together with the next row this marks the ends of the valid range, 1 to 65535.
    QTest::newRow("port zero") << "auth.example.com:0"
                               << "";
    QTest::newRow("port too large") << "auth.example.com:65536"
                                    << "";
    // Common number parsers, Qt's among them, take a leading plus sign, so a successful conversion
    // alone does not prove that the port is plain digits.
    QTest::newRow("signed port") << "auth.example.com:+443"
                                 << "";
    QTest::newRow("empty label") << "auth..example.com"
                                 << "";
    // DNS allows 63 characters in a label; this one has 64.
    QTest::newRow("label too long") << QString(64, u'a') + ".com"
                                    << "";
    QTest::newRow("scoped IPv6") << "fe80::1%eth0"
                                 << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("too long") << QString(300, u'a') << "";
}

// A refusal has no value and is turned into an empty string, which equals the empty text the rows
// use for it.
void TestHelperSettings::allowedHost()
{
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    const auto host = parseAllowedHost(text);
    QCOMPARE(host ? host->toString() : QString(), parsed);
}

// A missing file is the normal first start and must not be reported as a problem, unlike the files
// in untrustedFile().
void TestHelperSettings::keptAcrossRuns()
{
    QTemporaryDir dir;
    SettingsStore store(dir.path());
    QString problem;
    QCOMPARE(store.load(&problem), HelperSettings{}); // nothing kept: every setting off
    QVERIFY(problem.isEmpty());

    HelperSettings s;
    s.allowLan = true;
    s.alwaysRequire = true;
    s.hosts = {*parseAllowedHost(QStringLiteral("auth.example.com")),
               *parseAllowedHost(QStringLiteral("[2001:db8::1]:8443"))};
    s.pinned = {{QHostAddress(QStringLiteral("198.51.100.7")), 443},
                {QHostAddress(QStringLiteral("2001:db8::1")), 8443}};
    // The same two addresses as in the flat list, now sorted under the host they belong to. Each
    // key is the host's written form with its port, so the first host appears as
    // auth.example.com:443 although it was given without one.
    s.pinnedHosts = {{QStringLiteral("auth.example.com:443"), {s.pinned.at(0)}},
                     {QStringLiteral("[2001:db8::1]:8443"), {s.pinned.at(1)}}};
    store.save(s);
    // Read through a new store, so the values have to come from the file and not from anything the
    // first one remembers.
    QCOMPARE(SettingsStore(dir.path()).load(&problem), s);
    QVERIFY(problem.isEmpty());
    struct stat st {};
    // lstat() does not follow a link, so the mode checked is that of the file at this very path.
    // The mask keeps the set-id and sticky bits in view: exactly 0600 is accepted.
    QCOMPARE(::lstat(QFile::encodeName(store.path()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, 0600u);
}

void TestHelperSettings::untrustedFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("symlink");
    QTest::newRow("damaged") << QByteArray("{\"allow_lan\": tr") << false;
    QTest::newRow("not an object") << QByteArray("[true]") << false;
    QTest::newRow("a choice that is not true or false")
        << QByteArray("{\"always_require\": \"yes\"}") << false;
    // The valid "always_require" beside the bad entry must be lost as well; the test expects plain
    // defaults.
    QTest::newRow("a pinned entry that is not an address")
        << QByteArray("{\"always_require\": true, \"pinned\": [\"evil.example:443\"]}") << false;
    // One byte over the limit, and nothing but spaces.
    QTest::newRow("too large") << QByteArray(SettingsStore::kMaxBytes + 1, ' ') << false;
    QTest::newRow("a symlink") << QByteArray() << true;
}

void TestHelperSettings::untrustedFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, symlink);
    QTemporaryDir dir;
    SettingsStore store(dir.path());
    if (symlink) {
        QFile target(dir.filePath(QStringLiteral("elsewhere")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        // The target's content is valid and would switch a setting on, so getting the defaults
        // shows that the link was not followed.
        target.write("{\"always_require\": true}");
        target.close();
        QVERIFY(QFile::link(target.fileName(), store.path()));
    } else {
        QFile f(store.path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        // Owner-only access, as save() leaves it, so that the content and not the file's mode is
        // the reason for the refusal.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    QString problem;
    QCOMPARE(store.load(&problem), HelperSettings{});
    QVERIFY2(problem.contains(store.path()) &&
                 problem.contains(QStringLiteral("every setting is off")),
             qPrintable(problem));
}

// These objects go straight to fromJson(), without a file, so each row isolates one broken field.
void TestHelperSettings::hostileFields_data()
{
    QTest::addColumn<QJsonObject>("json");
    QTest::newRow("number for a choice") << QJsonObject{{QStringLiteral("allow_lan"), 1}};
    QTest::newRow("hosts not a list")
        << QJsonObject{{QStringLiteral("always_require_hosts"), QStringLiteral("a.example")}};
    QJsonArray many;
    // The loop includes the limit itself and so makes one host more than allowed. Each name is
    // valid, which leaves the count as the only reason to refuse.
    for (int i = 0; i <= HelperSettings::kMaxHosts; ++i)
        many << QStringLiteral("h%1.example").arg(i);
    QTest::newRow("too many hosts") << QJsonObject{{QStringLiteral("always_require_hosts"), many}};
    QTest::newRow("a host that is not a string")
        << QJsonObject{{QStringLiteral("always_require_hosts"), QJsonArray{QJsonObject{}}}};
    QTest::newRow("a host in nft's syntax") << QJsonObject{
        {QStringLiteral("always_require_hosts"), QJsonArray{QStringLiteral("1.2.3.4 accept")}}};
    const auto byHost = [](const QString &host, const QJsonValue &addresses) {
        return QJsonObject{{QStringLiteral("pinned_hosts"), QJsonObject{{host, addresses}}}};
    };
    const QString host = QStringLiteral("auth.example.com:443");
    QTest::newRow("addresses by host not an object")
        << QJsonObject{{QStringLiteral("pinned_hosts"), QJsonArray{}}};
    QTest::newRow("addresses of a key that is not a host") << byHost(
        QStringLiteral("auth example.com"), QJsonArray{QStringLiteral("198.51.100.7:443")});
    // This key would parse as a host, but its written form is auth.example.com:443. Accepting it
    // would allow two keys for one host.
    QTest::newRow("addresses of a host not written as kept") << byHost(
        QStringLiteral("AUTH.example.com"), QJsonArray{QStringLiteral("198.51.100.7:443")});
    QTest::newRow("a name among a host's addresses")
        << byHost(host, QJsonArray{QStringLiteral("evil.example:443")});
    QTest::newRow("a host's addresses not a list")
        << byHost(host, QStringLiteral("198.51.100.7:443"));
    QJsonArray tooMany;
    for (int i = 0; i <= HelperSettings::kMaxAddressesPerHost; ++i)
        tooMany << QStringLiteral("198.51.100.%1:443").arg(i + 1);
    QTest::newRow("too many addresses for a host") << byHost(host, tooMany);
    QJsonObject manyHosts;
    // The keys differ, since inserting an equal one would replace the earlier entry and keep the
    // count below the limit.
    for (int i = 0; i <= HelperSettings::kMaxHosts; ++i)
        manyHosts.insert(QStringLiteral("h%1.example:443").arg(i), QJsonArray{});
    QTest::newRow("addresses of too many hosts")
        << QJsonObject{{QStringLiteral("pinned_hosts"), manyHosts}};
}

void TestHelperSettings::hostileFields()
{
    QFETCH(QJsonObject, json);
    QVERIFY(std::holds_alternative<QString>(HelperSettings::fromJson(json)));
}

// The calls build on each other: each compares the current boot id with what earlier calls left in
// the state folder, so their order is part of the test. Only a known change of id counts as a new
// boot, and every doubtful case counts as a restart.
void TestHelperSettings::bootOrRestart()
{
    QTemporaryDir dir;
    const QString bootId = dir.filePath(QStringLiteral("boot_id"));
    const QString state = dir.filePath(QStringLiteral("state"));
    QVERIFY(QDir().mkdir(state));
    const auto setBoot = [&](const QByteArray &id) {
        QFile f(bootId);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(id + '\n');
    };
    setBoot("a3c8e0f2-0000-4000-8000-000000000001");
    // Nothing kept yet (a first install, an upgrade): a restart, as before.
    QVERIFY(!firstStartOfBoot(state, bootId));
    QVERIFY(!firstStartOfBoot(state, bootId)); // same boot: a restart
    setBoot("a3c8e0f2-0000-4000-8000-000000000002");
    QVERIFY(firstStartOfBoot(state, bootId));  // a new boot
    QVERIFY(!firstStartOfBoot(state, bootId)); // and a restart within it
    // An id in the wrong form differs from the kept one too, yet must not pass for a new boot.
    setBoot("not a boot id; rm -rf /");
    QVERIFY(!firstStartOfBoot(state, bootId)); // unreadable: a restart
    QVERIFY(!firstStartOfBoot(state, dir.filePath(QStringLiteral("missing"))));
}

QTEST_GUILESS_MAIN(TestHelperSettings)
#include "tst_helper_settings.moc"
