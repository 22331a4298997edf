// Provisioning records: the rule of every key, the defaults, the first broken key named by the
// error, and the exact configuration text.
#include "json_reader.h"
#include "provisioning.h"

#include <QTest>

using namespace merlon;

namespace {

const QByteArray kAnswer = R"({
  "config": null,
  "device": {
    "id": 7, "device_id": "0f8e1d2c-3b4a-4596-8877-665544332211", "name": "Merlon macOS",
    "public_key": "dGVzdC1kZXZpY2UtcHVibGljLWtleS0wMDAwMDAwMDA=",
    "assigned_ip": "10.66.0.2", "assigned_ipv6": "fd66::2",
    "server": {
      "id": 1, "name": "Paris 1", "country": "FR", "hostname": "par1.merlon.example",
      "public_ip": "203.0.113.10", "wg_public_key": "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=",
      "wg_port": 51820, "dns": "9.9.9.9", "allowed_ips": "10.0.0.0/8", "keepalive_seconds": 15
    }
  }
})";
// Passed to wireGuardConfig by the caller, since the answer itself holds only public keys. The
// expected texts below repeat it literally, so a change here must be made there too.
const QString kPrivateKey = QStringLiteral("YApYrSts/6sM2tYOcj8lzFh3SYcaX4l0VPNdQq3Td6G=");
// Not valid JSON, so it can't be confused with a literal a row wants to insert. edited() compares
// against it before parsing anything.
const QByteArray kMissing = "<missing>";

// `answer` with the member at dotted `path` replaced by the JSON `literal` (or removed).
QByteArray edited(const QByteArray &answer, const QString &path, const QByteArray &literal)
{
    // A std::function, because the lambda has to call itself by name. `keys` is taken by value, so
    // each level removes the first name from its own copy. For "device.server.dns" the first call
    // handles "device", the next "server", and the last one replaces "dns". The object is rebuilt
    // member by member, which leaves the other members in their order.
    std::function<json::Value(const json::Value &, QStringList)> edit = [&](const json::Value &obj, QStringList keys) {
        const QString key = keys.takeFirst();
        json::Value out = json::Value::object();
        bool done = false;
        for (const auto &[k, v] : obj.members()) {
            // Members off the path are copied through as they are.
            if (k != key) {
                out.append(k, v);
                continue;
            }
            // Set for a removed member as well, so that the step after the loop does not add it
            // back.
            done = true;
            // Names remain, so the edit lies deeper. Otherwise this is the member itself: it is
            // replaced, or with kMissing simply not appended. The literal must be valid JSON,
            // because the parse result is used directly.
            if (!keys.isEmpty())
                out.append(k, edit(v, keys));
            else if (literal != kMissing)
                out.append(k, *json::parse(literal));
        }
        // An absent key is added at the end, as the rows with extra keys need. If an intermediate
        // object is absent, names remain in `keys` and nothing is added, so a mistyped path leaves
        // the answer unchanged.
        if (!done && literal != kMissing && keys.isEmpty())
            out.append(key, *json::parse(literal));
        return out;
    };
    auto root = json::parse(answer);
    Q_ASSERT(root);
    // An empty path gives back the original bytes, not a version written out again.
    if (path.isEmpty())
        return answer;
    return edit(*root, path.split(QLatin1Char('.'))).toCompactJson();
}

// Applies the edits one after another, each to the result of the one before, so a later edit sees
// what the earlier ones changed. With no edits the answer comes back byte for byte.
QByteArray edited(QByteArray answer, const QList<QPair<QString, QByteArray>> &edits)
{
    for (const auto &[path, literal] : edits)
        answer = edited(answer, path, literal);
    return answer;
}

using Edits = QList<QPair<QString, QByteArray>>;

} // namespace

// The tables describe each case as a few edits to kAnswer. The test functions apply them with
// edited(), parse the result with Provisioning::fromJson and compare either the exception's key,
// one field as text, or the whole configuration text.
class TestProvisioning : public QObject {
    Q_OBJECT
private slots:
    void readsEveryField()
    {
        const Provisioning p = Provisioning::fromJson(kAnswer);
        // A JSON null must leave the optional empty, which differs from the empty text that a ""
        // would give.
        QVERIFY(!p.config);
        QCOMPARE(p.device.name, QStringLiteral("Merlon macOS"));
        QCOMPARE(p.device.assignedIp, QStringLiteral("10.66.0.2"));
        QCOMPARE(p.device.assignedIpv6, std::optional<QString>(QStringLiteral("fd66::2")));
        const VpnServer &s = p.device.server;
        QCOMPARE(s.publicIp, QStringLiteral("203.0.113.10"));
        QCOMPARE(s.wgPublicKey, QStringLiteral("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="));
        QCOMPARE(s.wgPort, 51820);
        QCOMPARE(s.dns, QStringLiteral("9.9.9.9"));
        QCOMPARE(s.allowedIps, QStringLiteral("10.0.0.0/8"));
        QCOMPARE(s.keepaliveSeconds, 15);
    }

    // Each row breaks one or more keys and names the one the exception must report. That is the
    // last name only, without its path: device.id and device.server.id both give "id".
    void brokenKeyIsNamed_data()
    {
        QTest::addColumn<Edits>("edits");
        QTest::addColumn<QString>("key");
        const auto row = [](const char *name, Edits e, const char *key) {
            QTest::newRow(name) << e << QString::fromLatin1(key);
        };
        // The config may be null, absent or text; any other type is refused, even though a usable
        // device follows.
        row("config number", {{"config", "1"}}, "config");
        row("config object", {{"config", "{}"}}, "config");
        row("config bool", {{"config", "false"}}, "config");
        row("device missing", {{"device", kMissing}}, "device");
        row("device null", {{"device", "null"}}, "device");
        row("device array", {{"device", "[]"}}, "device");
        row("device string", {{"device", "\"x\""}}, "device");
        // A ready-made config does not excuse a bad device: the device is still required and read.
        row("device missing with config", {{"config", "\"[Interface]\\n\""}, {"device", kMissing}}, "device");
        // With both keys broken the error names config, so it is checked ahead of device.
        row("config before device", {{"config", "2"}, {"device", kMissing}}, "config");

        row("device.id missing", {{"device.id", kMissing}}, "id");
        row("device.id null", {{"device.id", "null"}}, "id");
        row("device.id string", {{"device.id", "\"7\""}}, "id");
        // The rule looks at how the number is written, not at its value: 7.0 and 7e0 equal 7 but
        // are refused. These rows also depend on edited() writing such numbers back in a form that
        // is still not a plain integer.
        row("device.id fraction", {{"device.id", "7.0"}}, "id");
        row("device.id exponent", {{"device.id", "7e0"}}, "id");
        // One above the largest signed 64-bit value, and in the next row one below the smallest.
        // The limits themselves are accepted, as acceptedValues_data shows.
        row("device.id beyond 64 bits", {{"device.id", "9223372036854775808"}}, "id");
        row("device.id below 64 bits", {{"device.id", "-9223372036854775809"}}, "id");
        row("device.id bool", {{"device.id", "true"}}, "id");
        // The device_id may be null or absent, but when it is given it must be text. The same goes
        // for assigned_ipv6 below, where false is an error and not a way to say "none".
        row("device_id number", {{"device.device_id", "5"}}, "device_id");
        row("device_id object", {{"device.device_id", "{}"}}, "device_id");
        row("name missing", {{"device.name", kMissing}}, "name");
        row("name null", {{"device.name", "null"}}, "name");
        row("name number", {{"device.name", "3"}}, "name");
        row("public_key missing", {{"device.public_key", kMissing}}, "public_key");
        row("public_key number", {{"device.public_key", "1"}}, "public_key");
        row("assigned_ip missing", {{"device.assigned_ip", kMissing}}, "assigned_ip");
        row("assigned_ip array", {{"device.assigned_ip", "[\"10.0.0.2\"]"}}, "assigned_ip");
        row("assigned_ipv6 number", {{"device.assigned_ipv6", "6"}}, "assigned_ipv6");
        row("assigned_ipv6 bool", {{"device.assigned_ipv6", "false"}}, "assigned_ipv6");
        row("server missing", {{"device.server", kMissing}}, "server");
        row("server null", {{"device.server", "null"}}, "server");
        row("server string", {{"device.server", "\"par1\""}}, "server");
        row("server array", {{"device.server", "[]"}}, "server");
        // The rows with two broken keys pin the order of the checks: id comes before name, and
        // name before server.
        row("device keys in order", {{"device.id", "\"x\""}, {"device.name", "1"}}, "id");
        row("name before server", {{"device.name", "1"}, {"device.server", kMissing}}, "name");

        row("server.id string", {{"device.server.id", "\"1\""}}, "id");
        row("server.id fraction", {{"device.server.id", "1.5"}}, "id");
        row("server.id missing", {{"device.server.id", kMissing}}, "id");
        row("server.name missing", {{"device.server.name", kMissing}}, "name");
        row("server.name number", {{"device.server.name", "1"}}, "name");
        // Null is refused here, unlike for dns, allowed_ips and keepalive_seconds, which have a
        // default to fall back on.
        row("country null", {{"device.server.country", "null"}}, "country");
        row("country missing", {{"device.server.country", kMissing}}, "country");
        row("hostname missing", {{"device.server.hostname", kMissing}}, "hostname");
        row("hostname number", {{"device.server.hostname", "0"}}, "hostname");
        row("public_ip missing", {{"device.server.public_ip", kMissing}}, "public_ip");
        row("public_ip array", {{"device.server.public_ip", "[]"}}, "public_ip");
        row("wg_public_key null", {{"device.server.wg_public_key", "null"}}, "wg_public_key");
        row("wg_public_key missing", {{"device.server.wg_public_key", kMissing}}, "wg_public_key");
        row("wg_port string", {{"device.server.wg_port", "\"51820\""}}, "wg_port");
        row("wg_port fraction", {{"device.server.wg_port", "51820.0"}}, "wg_port");
        // 5.182e4 is exactly 51820, yet the exponent makes it invalid. The next row shows the same
        // for an upper-case E with a zero exponent.
        row("wg_port exponent", {{"device.server.wg_port", "5.182e4"}}, "wg_port");
        row("wg_port integer exponent", {{"device.server.wg_port", "51820E0"}}, "wg_port");
        row("wg_port null", {{"device.server.wg_port", "null"}}, "wg_port");
        row("wg_port missing", {{"device.server.wg_port", kMissing}}, "wg_port");
        row("dns number", {{"device.server.dns", "1"}}, "dns");
        row("dns bool", {{"device.server.dns", "true"}}, "dns");
        // A list of networks has to come as one comma-separated text, not as a JSON array.
        row("allowed_ips array", {{"device.server.allowed_ips", "[\"0.0.0.0/0\"]"}}, "allowed_ips");
        row("keepalive string", {{"device.server.keepalive_seconds", "\"25\""}}, "keepalive_seconds");
        row("keepalive fraction", {{"device.server.keepalive_seconds", "25.0"}}, "keepalive_seconds");
        row("keepalive exponent", {{"device.server.keepalive_seconds", "2.5e1"}}, "keepalive_seconds");
        row("keepalive bool", {{"device.server.keepalive_seconds", "false"}}, "keepalive_seconds");
        // The edits name wg_port first, but the error must name public_ip: what counts is the
        // order in which the keys are checked, not that of the edits.
        row("server keys in order", {{"device.server.wg_port", "\"x\""}, {"device.server.public_ip", "1"}}, "public_ip");
    }
    void brokenKeyIsNamed()
    {
        QFETCH(Edits, edits);
        QFETCH(QString, key);
        const QByteArray body = edited(kAnswer, edits);
        try {
            (void)Provisioning::fromJson(body);
            // Reached only when fromJson did not throw; the body is printed so the accepted input
            // can be seen. An exception of another type is not caught below and fails the test as
            // well.
            QFAIL(qPrintable(QStringLiteral("accepted: ") + QString::fromUtf8(body)));
        } catch (const ProvisioningFormatException &e) {
            QCOMPARE(e.key(), key);
            // The exact French text is compared, including the no-break space before the colon, so
            // a change of wording in the exception has to be made here too.
            QCOMPARE(e.message(), QStringLiteral("Réponse de provisionnement invalide\u00a0: clé \"%1\"").arg(key));
            // errorText gets the exception as a pointer, without its static type, and must still
            // give the same message.
            QCOMPARE(errorText(std::make_exception_ptr(e)), e.message());
        }
    }

    // These bodies can't be made with edited(), which needs an object to start from. An array and
    // null are valid JSON but not objects; the others do not parse at all. Only the exception's
    // type is checked, since no row expects a particular key.
    void bodyThatIsNoObject_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("null") << QByteArray("null");
        QTest::newRow("broken") << QByteArray("{\"device\":");
    }
    void bodyThatIsNoObject()
    {
        QFETCH(QByteArray, body);
        QVERIFY_THROWS_EXCEPTION(ProvisioningFormatException, (void)Provisioning::fromJson(body));
    }

    // Accepted variations: `field` of the result as text.
    void acceptedValues_data()
    {
        QTest::addColumn<Edits>("edits");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, Edits e, const char *field, const QString &expected) {
            QTest::newRow(name) << e << QString::fromLatin1(field) << expected;
        };
        // An absent, null or empty dns falls back to 1.1.1.1. A single space is not empty and is
        // kept, so the text is not trimmed before the test.
        row("dns missing", {{"device.server.dns", kMissing}}, "dns", "1.1.1.1");
        row("dns null", {{"device.server.dns", "null"}}, "dns", "1.1.1.1");
        row("dns empty", {{"device.server.dns", "\"\""}}, "dns", "1.1.1.1");
        row("dns blank kept", {{"device.server.dns", "\" \""}}, "dns", " ");
        row("allowed_ips missing", {{"device.server.allowed_ips", kMissing}}, "allowed_ips", "0.0.0.0/0,::/0");
        row("allowed_ips null", {{"device.server.allowed_ips", "null"}}, "allowed_ips", "0.0.0.0/0,::/0");
        row("allowed_ips empty", {{"device.server.allowed_ips", "\"\""}}, "allowed_ips", "0.0.0.0/0,::/0");
        row("keepalive missing", {{"device.server.keepalive_seconds", kMissing}}, "keepalive", "25");
        row("keepalive null", {{"device.server.keepalive_seconds", "null"}}, "keepalive", "25");
        // Zero and negative numbers are real values, not "unset": only an absent or null keepalive
        // becomes 25.
        row("keepalive zero", {{"device.server.keepalive_seconds", "0"}}, "keepalive", "0");
        row("keepalive negative", {{"device.server.keepalive_seconds", "-3"}}, "keepalive", "-3");
        // The port has to be an integer but is not held to 65535. The largest signed 64-bit number
        // passes unchanged two rows below, so the field must stay 64 bits wide.
        row("wg_port out of port range", {{"device.server.wg_port", "70000"}}, "wg_port", "70000");
        row("wg_port negative zero", {{"device.server.wg_port", "-0"}}, "wg_port", "0");
        row("wg_port largest", {{"device.server.wg_port", "9223372036854775807"}}, "wg_port", "9223372036854775807");
        // The id is not among the fields compared, so this row looks at the name: it shows only
        // that the answer was accepted. The device_id rows below do the same.
        row("id smallest", {{"device.id", "-9223372036854775808"}}, "name", "Merlon macOS");
        row("ipv6 missing", {{"device.assigned_ipv6", kMissing}}, "ipv6", "<none>");
        row("ipv6 null", {{"device.assigned_ipv6", "null"}}, "ipv6", "<none>");
        // Empty text stays distinct from "none" in the parsed record. It is only when the
        // configuration text is built that both leave the address out.
        row("ipv6 empty", {{"device.assigned_ipv6", "\"\""}}, "ipv6", "");
        row("device_id null", {{"device.device_id", "null"}}, "name", "Merlon macOS");
        row("device_id missing", {{"device.device_id", kMissing}}, "name", "Merlon macOS");
        // Required means present and of type text; an empty text satisfies it.
        row("empty required texts", {{"device.name", "\"\""}, {"device.server.hostname", "\"\""}}, "name", "");
        row("config missing", {{"config", kMissing}}, "config", "<none>");
        row("config text", {{"config", "\"abc\""}}, "config", "abc");
        // Unknown keys are put at the top level, in the device and in the server. Their values
        // would break the rules of known keys, such as the fraction 1.5, but are not looked at.
        row("extra keys ignored",
            {{"extra", "{\"x\":[1,2.5]}"}, {"device.owner", "1.5"}, {"device.server.location", "null"}},
            "wg_port", "51820");
        // The doubled backslashes keep the escapes for the JSON parser to decode. The pair d83d
        // de00 must join into one character: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600.
        row("escaped texts", {{"device.name", "\"Merlon \\u00e9\\ud83d\\ude00\""}}, "name",
            QStringLiteral("Merlon é\U0001F600"));
    }
    void acceptedValues()
    {
        QFETCH(Edits, edits);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        const Provisioning p = Provisioning::fromJson(edited(kAnswer, edits));
        const VpnServer &s = p.device.server;
        const QMap<QString, QString> fields{
            {"dns", s.dns},
            {"allowed_ips", s.allowedIps},
            {"keepalive", QString::number(s.keepaliveSeconds)},
            {"wg_port", QString::number(s.wgPort)},
            {"name", p.device.name},
            {"ipv6", p.device.assignedIpv6.value_or(QStringLiteral("<none>"))},
            {"config", p.config.value_or(QStringLiteral("<none>"))},
        };
        // QMap::value gives an empty string for an unknown key, so without this check a mistyped
        // field name would pass in the rows that expect an empty text.
        QVERIFY(fields.contains(field));
        QCOMPARE(fields.value(field), expected);
    }

    // Whole texts are compared, so line order, spacing, the blank line between the sections and
    // the final newline are all fixed by these rows.
    void configurationText_data()
    {
        QTest::addColumn<Edits>("edits");
        QTest::addColumn<QString>("expected");
        QTest::newRow("all values") << Edits{} << QStringLiteral(
            "[Interface]\nPrivateKey = YApYrSts/6sM2tYOcj8lzFh3SYcaX4l0VPNdQq3Td6G=\nAddress = 10.66.0.2/32, fd66::2/128\n"
            "DNS = 9.9.9.9\n\n[Peer]\nPublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
            "Endpoint = 203.0.113.10:51820\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 15\n");
        // Shared by the next two rows, which reach the defaults in different ways: dns is empty in
        // one and null in the other, allowed_ips absent then empty, keepalive null then absent.
        // Both must give this same text.
        const QString defaults = QStringLiteral(
            "[Interface]\nPrivateKey = YApYrSts/6sM2tYOcj8lzFh3SYcaX4l0VPNdQq3Td6G=\nAddress = 10.66.0.2/32\n"
            "DNS = 1.1.1.1\n\n[Peer]\nPublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
            "Endpoint = 203.0.113.10:51820\nAllowedIPs = 0.0.0.0/0,::/0\nPersistentKeepalive = 25\n");
        QTest::newRow("defaults, no ipv6")
            << Edits{{"device.assigned_ipv6", kMissing}, {"device.server.dns", "\"\""},
                     {"device.server.allowed_ips", kMissing}, {"device.server.keepalive_seconds", "null"}}
            << defaults;
        // An empty config counts as no config, so the text is built from the device. An empty IPv6
        // address leaves no trace: no comma and no bare "/128" after the IPv4 address.
        QTest::newRow("empty ipv6 and config build the text")
            << Edits{{"config", "\"\""}, {"device.assigned_ipv6", "\"\""}, {"device.server.dns", "null"},
                     {"device.server.allowed_ips", "\"\""}, {"device.server.keepalive_seconds", kMissing}}
            << defaults;
        // A keepalive of 0 is written out as a line of its own rather than left out, and the
        // changed hostname appears nowhere because the endpoint is built from public_ip.
        QTest::newRow("keepalive zero, ipv6 endpoint, hostname unused")
            << Edits{{"device.server.keepalive_seconds", "0"}, {"device.server.public_ip", "\"2001:db8::1\""},
                     {"device.server.hostname", "\"vpn.example\""}, {"device.server.wg_port", "-1"}}
            << QStringLiteral(
                   "[Interface]\nPrivateKey = YApYrSts/6sM2tYOcj8lzFh3SYcaX4l0VPNdQq3Td6G=\nAddress = 10.66.0.2/32, fd66::2/128\n"
                   "DNS = 9.9.9.9\n\n[Peer]\nPublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
                   "Endpoint = 2001:db8::1:-1\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 0\n");
        QTest::newRow("prefix lengths are fixed")
            << Edits{{"device.assigned_ip", "\"10.1.2.3/24\""}, {"device.assigned_ipv6", "\" fd00::9 \""}}
            << QStringLiteral(
                   "[Interface]\nPrivateKey = YApYrSts/6sM2tYOcj8lzFh3SYcaX4l0VPNdQq3Td6G=\nAddress = 10.1.2.3/24/32,  fd00::9 /128\n"
                   "DNS = 9.9.9.9\n\n[Peer]\nPublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
                   "Endpoint = 203.0.113.10:51820\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 15\n");
        // The carriage return and the trailing newlines are there to catch any trimming or
        // line-end conversion. The PrivateKey line must also stay as the server sent it, not be
        // replaced by kPrivateKey.
        const QString given = QStringLiteral("[Interface]\r\nPrivateKey = server-made\n\n\n");
        QTest::newRow("config returned as it came")
            << Edits{{"config", "\"[Interface]\\r\\nPrivateKey = server-made\\n\\n\\n\""},
                     {"device.server.keepalive_seconds", kMissing}}
            << given;
    }
    void configurationText()
    {
        QFETCH(Edits, edits);
        QFETCH(QString, expected);
        const Provisioning p = Provisioning::fromJson(edited(kAnswer, edits));
        // Parsing and building are tested together: the edits go through fromJson first, so the
        // defaults seen in the text are those the parser filled in or the builder applied.
        QCOMPARE(p.wireGuardConfig(kPrivateKey), expected);
    }
};

// These tests need no display, so the main function made here uses QCoreApplication. The moc
// include that follows is needed because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestProvisioning)
#include "tst_provisioning.moc"
