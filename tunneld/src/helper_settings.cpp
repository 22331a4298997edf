/*
 * Converts the helper's saved choices to JSON and back, and keeps them in one file in the state
 * directory. Host text goes through parseAllowedHost, which brings it to one spelling; pinned
 * addresses take the same path and must then prove to be literal addresses. Loading goes from file
 * bytes to a JSON object to HelperSettings::fromJson, where one bad value rejects the whole file
 * and load falls back to default settings. trafficPolicyOf passes on the part that the leak
 * protection applies.
 */
#include "helper_settings.h"

#include "state_store.h"
#include "system_tools.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace tunneld {

namespace {

// These keys are shared by toJson and fromJson. Renaming one silently loses that choice from files
// already saved, because fromJson takes an absent key as the default and not as an error.
const QString kAllowLan = QStringLiteral("allow_lan");
const QString kAlwaysRequire = QStringLiteral("always_require");
const QString kConnectAtStartup = QStringLiteral("connect_at_startup");
const QString kHosts = QStringLiteral("always_require_hosts");
const QString kPinned = QStringLiteral("pinned");
const QString kPinnedHosts = QStringLiteral("pinned_hosts");

std::optional<uint16_t> portOf(const QString &text)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    // toUInt accepts a leading plus sign, so it is refused here. The length limit stops zero
    // padding: "000443" fails although its value is in range.
    if (!ok || port == 0 || port > 65535 || text.startsWith(u'+') || text.size() > 5)
        return std::nullopt;
    return static_cast<uint16_t>(port);
}

// An empty label never matches, so "a..b" and a name with a trailing dot are refused.
bool isHostName(const QString &name)
{
    // Letters, digits and hyphens in labels of at most 63, at most 253 in all.
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (name.isEmpty() || name.size() > 253)
        return false;
    const QStringList labels = name.split(u'.');
    for (const QString &l : labels)
        if (!label.match(l).hasMatch())
            return false;
    return true;
}

// Accepts what parseAllowedHost accepts, minus names: "vpn.example:443" parses there but gives a
// null QHostAddress here. A port left out becomes AllowedHost's default.
std::optional<PinnedAddress> parsePinned(const QString &text)
{
    const auto host = parseAllowedHost(text);
    if (!host)
        return std::nullopt;
    const QHostAddress address(host->host);
    if (address.isNull())
        return std::nullopt;
    return PinnedAddress{address, host->port};
}

} // namespace

QString AllowedHost::toString() const
{
    // Only an IPv6 address contains a colon; the brackets keep its last group apart from the port,
    // as in "[2001:db8::1]:443". The port is always written, so parseAllowedHost reads back the
    // same host and port.
    const QString name = host.contains(u':') ? u'[' + host + u']' : host;
    return name + u':' + QString::number(port);
}

QString PinnedAddress::toString() const
{
    return AllowedHost{address.toString(), port}.toString();
}

std::optional<AllowedHost> parseAllowedHost(const QString &text)
{
    // A name of 253 characters with a colon and five digits takes 259, which fits.
    if (text.isEmpty() || text.size() > 253 + 8)
        return std::nullopt;
    AllowedHost out;
    QString host = text;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        // Brackets require a port: "[2001:db8::1]" alone is refused, while the same address
        // without brackets takes the default port.
        if (close < 0 || text.mid(close + 1, 1) != u":")
            return std::nullopt;
        const auto port = portOf(text.mid(close + 2));
        const QHostAddress a(text.mid(1, close - 1));
        if (!port || a.isNull() || a.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        return AllowedHost{a.toString(), *port};
    }
    // With two or more colons the text cannot be host:port, so all of it must be the address;
    // "2001:db8::1" is not read as port 1.
    if (text.count(u':') > 1) { // a bare IPv6 address
        const QHostAddress a(text);
        if (a.isNull() || a.protocol() != QAbstractSocket::IPv6Protocol || !a.scopeId().isEmpty())
            return std::nullopt;
        return AllowedHost{a.toString(), out.port};
    }
    if (const qsizetype colon = text.indexOf(u':'); colon >= 0) {
        const auto port = portOf(text.mid(colon + 1));
        if (!port)
            return std::nullopt;
        out.port = *port;
        host = text.left(colon);
    }
    const QHostAddress a(host);
    if (!a.isNull() && a.protocol() == QAbstractSocket::IPv4Protocol) {
        out.host = a.toString();
        return out;
    }
    if (!isHostName(host))
        return std::nullopt;
    // Lower case makes "VPN.Example" and "vpn.example" the same host for the duplicate and key
    // checks in fromJson.
    out.host = host.toLower();
    return out;
}

QJsonObject HelperSettings::toJson() const
{
    QJsonArray hostList, pinnedList;
    for (const AllowedHost &h : hosts)
        hostList << h.toString();
    for (const PinnedAddress &p : pinned)
        pinnedList << p.toString();
    QJsonObject byHost;
    for (auto it = pinnedHosts.constBegin(); it != pinnedHosts.constEnd(); ++it) {
        QJsonArray addresses;
        for (const PinnedAddress &p : it.value())
            addresses << p.toString();
        // The key must already be in the form AllowedHost::toString gives, port included; fromJson
        // refuses any other.
        byHost.insert(it.key(), addresses);
    }
    return QJsonObject{{kAllowLan, allowLan},
                       {kAlwaysRequire, alwaysRequire},
                       {kConnectAtStartup, connectAtStartup},
                       {kHosts, hostList},
                       {kPinned, pinnedList},
                       {kPinnedHosts, byHost}};
}

// Returns either complete settings or the text of the first problem, never a partial result.
// Unknown keys are ignored.
std::variant<HelperSettings, QString> HelperSettings::fromJson(const QJsonObject &json)
{
    HelperSettings out;
    for (const auto &[key, field] :
         {std::pair{kAllowLan, &HelperSettings::allowLan},
          std::pair{kAlwaysRequire, &HelperSettings::alwaysRequire},
          std::pair{kConnectAtStartup, &HelperSettings::connectAtStartup}}) {
        const QJsonValue v = json.value(key);
        if (v.isUndefined())
            continue;
        if (!v.isBool())
            return QStringLiteral("\"%1\" is not true or false").arg(key);
        out.*field = v.toBool();
    }
    const QJsonValue hosts = json.value(kHosts);
    if (!hosts.isUndefined()) {
        if (!hosts.isArray() || hosts.toArray().size() > kMaxHosts)
            return QStringLiteral("\"%1\" is not a list of at most %2 hosts")
                .arg(kHosts)
                .arg(kMaxHosts);
        for (const QJsonValue &h : hosts.toArray()) {
            const auto parsed = parseAllowedHost(h.toString());
            if (!h.isString() || !parsed)
                return QStringLiteral("\"%1\" holds something that is not a host name or address")
                    .arg(kHosts);
            // Repeats are dropped and the first position kept, but the size limit above counts
            // them.
            if (!out.hosts.contains(*parsed))
                out.hosts << *parsed;
        }
    }
    const QJsonValue pinned = json.value(kPinned);
    if (!pinned.isUndefined()) {
        if (!pinned.isArray() || pinned.toArray().size() > kMaxHosts * kMaxAddressesPerHost)
            return QStringLiteral("\"%1\" is not a list of addresses").arg(kPinned);
        for (const QJsonValue &p : pinned.toArray()) {
            // A value that is not a string reads as empty text here, which the parser refuses.
            const auto parsed = parsePinned(p.toString());
            if (!parsed)
                return QStringLiteral("\"%1\" holds something that is not an address").arg(kPinned);
            out.pinned << *parsed;
        }
    }
    // Absent in files kept before the app used it: the app then looks the names up as usual.
    const QJsonValue byHost = json.value(kPinnedHosts);
    if (!byHost.isUndefined()) {
        const QString bad = QStringLiteral("\"%1\" is not the addresses of at most %2 hosts")
                                .arg(kPinnedHosts)
                                .arg(kMaxHosts);
        if (!byHost.isObject() || byHost.toObject().size() > kMaxHosts)
            return bad;
        const QJsonObject object = byHost.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            const auto host = parseAllowedHost(it.key());
            // Comparing with the normalised form keeps one host from appearing under two keys:
            // "VPN.example:443" is refused because it parses to "vpn.example:443". An empty
            // address list is accepted.
            if (!host || host->toString() != it.key() || !it.value().isArray() ||
                it.value().toArray().size() > kMaxAddressesPerHost)
                return bad;
            QList<PinnedAddress> addresses;
            for (const QJsonValue &p : it.value().toArray()) {
                const auto parsed = parsePinned(p.toString());
                if (!p.isString() || !parsed)
                    return bad;
                addresses << *parsed;
            }
            out.pinnedHosts.insert(it.key(), addresses);
        }
    }
    return out;
}

// The policy's pinnedHosts come from the flat list in settings.pinned, not from
// settings.pinnedHosts, which is grouped by name. An address found only in the latter gets no
// exception in the firewall.
TrafficPolicy trafficPolicyOf(const HelperSettings &settings)
{
    TrafficPolicy policy;
    policy.allowLan = settings.allowLan;
    policy.alwaysRequire = settings.alwaysRequire;
    for (const PinnedAddress &p : settings.pinned)
        policy.pinnedHosts << FirewallPlan::Endpoint{p.address, p.port};
    return policy;
}

SettingsStore::SettingsStore(QString stateDir) : m_dir(std::move(stateDir))
{
}

QString SettingsStore::path() const
{
    return m_dir + QStringLiteral("/settings.json");
}

// A SystemError or bad content yields default settings and fills `problem` when given; otherwise
// `problem` is left untouched, so the caller should pass an empty one.
HelperSettings SettingsStore::load(QString *problem) const
{
    const auto fail = [&](const QString &why) {
        if (problem)
            *problem = QStringLiteral("%1 is not used (%2); every setting is off").arg(path(), why);
        return HelperSettings{};
    };
    std::optional<QByteArray> text;
    try {
        text = readOwnFile(path(), kMaxBytes);
    } catch (const SystemError &e) {
        return fail(e.message());
    }
    // No text and no error counts as nothing saved yet: defaults, with no problem told.
    if (!text)
        return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return fail(QStringLiteral("not a JSON object"));
    auto parsed = HelperSettings::fromJson(doc.object());
    if (const auto *why = std::get_if<QString>(&parsed))
        return fail(*why);
    return std::get<HelperSettings>(parsed);
}

// Writes all the settings, not just changes, so the caller must pass the complete set: a field
// left at its default replaces the saved choice.
void SettingsStore::save(const HelperSettings &settings)
{
    // Flushed: a choice made just before a power cut must hold at the next boot.
    writeFileAtomically(path(), QJsonDocument(settings.toJson()).toJson(QJsonDocument::Indented),
                        0600, Durability::PowerLoss);
}

} // namespace tunneld
