#include "health.h"

#include <QDateTime>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <exception>

namespace tunneld {

namespace {

qint64 monotonicNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<qint64> counterValue(const QByteArray &line, const char *key)
{
    const QByteArray prefix = QByteArray(key) + '=';
    if (!line.startsWith(prefix))
        return std::nullopt;
    bool ok = false;
    const qint64 v = line.mid(prefix.size()).trimmed().toLongLong(&ok);
    if (!ok || v < 0)
        return std::nullopt;
    return v;
}

} // namespace

std::optional<TunnelCounters> parseTunnelCounters(const QByteArray &getReply)
{
    TunnelCounters out;
    bool errnoZero = false;
    qint64 peerSec = 0; // each peer's seconds come before its nanoseconds
    for (const QByteArray &line : getReply.split('\n')) {
        if (const auto v = counterValue(line, "rx_bytes"))
            out.rxBytes += *v;
        else if (const auto v = counterValue(line, "tx_bytes"))
            out.txBytes += *v;
        else if (const auto v = counterValue(line, "last_handshake_time_sec")) {
            out.lastHandshakeSec = std::max(out.lastHandshakeSec, *v);
            peerSec = *v;
            out.lastHandshakeNs = std::max(out.lastHandshakeNs, peerSec * 1'000'000'000);
        } else if (const auto v = counterValue(line, "last_handshake_time_nsec"))
            out.lastHandshakeNs = std::max(out.lastHandshakeNs, peerSec * 1'000'000'000 + *v);
        else if (line.startsWith("errno="))
            errnoZero = line.mid(6).trimmed() == "0";
    }
    if (!errnoZero)
        return std::nullopt;
    return out;
}

int smallestKeepalive(const TunnelConfig &config)
{
    int smallest = 0;
    for (const PeerConfig &p : config.peers)
        if (p.persistentKeepalive != 0 && (smallest == 0 || p.persistentKeepalive < smallest))
            smallest = p.persistentKeepalive;
    return smallest;
}

HealthJudge::HealthJudge(HealthThresholds thresholds, int keepaliveSec)
    : m_thresholds(thresholds), m_keepaliveSec(std::max(0, keepaliveSec))
{
}

qint64 HealthJudge::keepaliveAllowance(qint64 elapsedMs) const
{
    // Our persistent keepalives, plus the keepalive WireGuard sends back after receiving data
    // (at most one per keepalive timeout); each count rounds up for the edges of the window.
    const qint64 passiveMs = std::chrono::milliseconds(wireguard_timers::keepaliveTimeout).count();
    qint64 packets = elapsedMs / passiveMs + 1;
    if (m_keepaliveSec > 0)
        packets += elapsedMs / (qint64(m_keepaliveSec) * 1000) + 1;
    return packets * wireguard_timers::keepaliveBytes;
}

bool HealthJudge::onlyHandshakeInitiations(qint64 receivedBytes, qint64 elapsedMs) const
{
    // The server starts a handshake of its own when its data goes unanswered, and retries it
    // every rekey timeout; those initiations reach us over a path that drops everything we
    // send, so they prove nothing. Every other message is a transport message (32 bytes plus a
    // payload padded to 16, so never a sum of 148-byte initiations below four of them) or an
    // answer to a message of ours. Counts that exactly fit the server's own retries are its
    // initiations; a live server soon shows something else, or completes a handshake.
    if (receivedBytes % wireguard_timers::handshakeInitiationBytes != 0)
        return false;
    const qint64 retryMs = std::chrono::milliseconds(wireguard_timers::rekeyTimeout).count();
    return receivedBytes / wireguard_timers::handshakeInitiationBytes <= elapsedMs / retryMs + 1;
}

bool HealthJudge::observe(const Reading &reading)
{
    if (!m_last) {
        m_last = reading;
        return m_answering;
    }
    const Reading previous = *m_last;
    m_last = reading;
    const TunnelCounters &now = reading.counters;
    if (now.rxBytes < previous.counters.rxBytes || now.txBytes < previous.counters.txBytes) {
        // The device was reset under us: start over from this reading.
        m_unansweredSinceMs.reset();
        return m_answering;
    }

    const qint64 elapsedMs = std::max<qint64>(0, reading.monotonicMs - previous.monotonicMs);
    const bool handshakeCompleted = now.lastHandshakeSec > previous.counters.lastHandshakeSec;
    const qint64 received = now.rxBytes - previous.counters.rxBytes;
    if (handshakeCompleted || (received > 0 && !onlyHandshakeInitiations(received, elapsedMs))) {
        m_unansweredSinceMs.reset();
        m_answering = true;
        return m_answering;
    }
    const qint64 sent = now.txBytes - previous.counters.txBytes;
    // The traffic went out at some point since the previous reading; counting from now never
    // calls a server quiet too early.
    if (!m_unansweredSinceMs && sent > keepaliveAllowance(elapsedMs))
        m_unansweredSinceMs = reading.monotonicMs;
    if (!m_unansweredSinceMs)
        return m_answering;

    const qint64 silentMs = reading.monotonicMs - *m_unansweredSinceMs;
    const bool sessionExpired = now.lastHandshakeSec == 0
        || (reading.wallSec - now.lastHandshakeSec) * 1000 > m_thresholds.sessionLifetime.count();
    if (silentMs >= m_thresholds.silenceAfterSend.count()
        || (sessionExpired && silentMs >= m_thresholds.handshakeAnswer.count()))
        m_answering = false;
    return m_answering;
}

HealthWatcher::HealthWatcher(HealthThresholds thresholds, QObject *parent)
    : QObject(parent), m_thresholds(thresholds), m_timer(new QTimer(this)), m_linkTimer(new QTimer(this))
{
    m_timer->setInterval(m_thresholds.interval);
    connect(m_timer, &QTimer::timeout, this, &HealthWatcher::sample);
    // The bound counts readings: they must come when due, not within the coarse timer's 5 %.
    m_linkTimer->setTimerType(Qt::PreciseTimer);
    m_linkTimer->setInterval(m_thresholds.liveness.interval);
    connect(m_linkTimer, &QTimer::timeout, this, &HealthWatcher::sampleLink);
}

void HealthWatcher::start(Reader read, int keepaliveSec, LinkReader readLink, std::function<void()> askHandshake)
{
    m_read = std::move(read);
    m_readLink = std::move(readLink);
    m_askHandshake = std::move(askHandshake);
    m_judge.emplace(m_thresholds, keepaliveSec);
    m_liveness.reset();
    if (m_readLink && m_askHandshake)
        m_liveness.emplace(m_thresholds.liveness);
    m_failedReads = 0;
    m_reported = true;
    sample(); // the baseline
    if (!m_judge)
        return;
    m_timer->start();
    if (m_liveness) {
        sampleLink();
        m_linkTimer->start();
    }
}

void HealthWatcher::stop()
{
    m_timer->stop();
    m_linkTimer->stop();
    m_judge.reset();
    m_liveness.reset();
    m_read = nullptr;
    m_readLink = nullptr;
    m_askHandshake = nullptr;
}

bool HealthWatcher::isRunning() const { return m_judge.has_value(); }

void HealthWatcher::report()
{
    if (!m_judge)
        return;
    const bool answering = m_judge->answering() && (!m_liveness || m_liveness->answering());
    if (answering == m_reported)
        return;
    m_reported = answering;
    Q_EMIT answeringChanged(answering);
}

void HealthWatcher::sampleLink()
{
    if (!m_liveness || !m_readLink)
        return;
    // A vanished interface is the link watcher's news; this reading just has nothing to say.
    const std::optional<LinkCounters> link = m_readLink();
    if (!link)
        return;
    LivenessJudge::Reading reading{monotonicNowMs(), *link, std::nullopt};
    if (m_liveness->wantsHandshake()) {
        const std::optional<TunnelCounters> counters = readCounters();
        if (!m_liveness)
            return; // the reads failed for good and the watcher stopped
        if (!counters)
            return;
        reading.handshakeNs = counters->lastHandshakeNs;
    }
    if (m_liveness->observe(reading) == LivenessJudge::Action::AskHandshake)
        m_askHandshake();
    report();
}

std::optional<TunnelCounters> HealthWatcher::readCounters()
{
    std::optional<TunnelCounters> counters;
    QString why;
    try {
        counters = parseTunnelCounters(m_read());
        if (!counters)
            why = QStringLiteral("wireguard-go gave an unreadable status");
    } catch (const std::exception &e) {
        why = QString::fromUtf8(e.what());
    }
    if (!counters) {
        if (++m_failedReads < m_thresholds.maxFailedReads) {
            qWarning().noquote() << "cannot read the tunnel's counters:" << why;
            return std::nullopt;
        }
        stop();
        Q_EMIT unreadable(QStringLiteral("wireguard-go no longer answers on its control socket (%1)").arg(why));
        return std::nullopt;
    }
    m_failedReads = 0;
    return counters;
}

void HealthWatcher::sample()
{
    if (!m_judge || !m_read)
        return;
    const std::optional<TunnelCounters> counters = readCounters();
    if (!counters || !m_judge)
        return;
    m_judge->observe({monotonicNowMs(), QDateTime::currentSecsSinceEpoch(), *counters});
    report();
}

} // namespace tunneld
