#include "liveness.h"

namespace tunneld {

LivenessJudge::LivenessJudge(LivenessSettings settings) : m_settings(settings)
{
}

bool LivenessJudge::reached(qint64 elapsedMs, std::chrono::milliseconds span) const
{
    // Readings come once an interval, give or take the timer's slack: a span is reached at the
    // reading nearest to its end, not one interval later.
    return elapsedMs + m_settings.interval.count() / 2 >= span.count();
}

LivenessJudge::Action LivenessJudge::ask(const Reading &reading)
{
    if (!m_askedAtMs) {
        m_askedAtMs = reading.monotonicMs;
        m_handshakeBeforeNs = reading.handshakeNs.value_or(0);
    }
    m_lastAskMs = reading.monotonicMs;
    return Action::AskHandshake;
}

LivenessJudge::Action LivenessJudge::observe(const Reading &reading)
{
    if (!m_last) {
        m_last = reading;
        return Action::None;
    }
    const Reading previous = *m_last;
    m_last = reading;
    const LinkCounters &now = reading.link;
    if (now.entered < previous.link.entered || now.delivered < previous.link.delivered) {
        // A new interface under the same watch: start over from this reading.
        m_waitingSinceMs.reset();
        return Action::None;
    }
    const bool entered = now.entered > previous.link.entered;
    const bool delivered = now.delivered > previous.link.delivered;

    if (m_askedAtMs) {
        // Only a handshake completed after we asked proves the path: data still arriving on the
        // old session says nothing about what we send.
        if (reading.handshakeNs && *reading.handshakeNs != 0 &&
            *reading.handshakeNs != m_handshakeBeforeNs) {
            m_askedAtMs.reset();
            m_waitingSinceMs.reset();
            m_answering = true;
            return Action::None;
        }
        const qint64 sinceAsked = reading.monotonicMs - *m_askedAtMs;
        if (reached(sinceAsked, m_settings.handshakeAnswer))
            m_answering = false;
        const qint64 sinceLast = reading.monotonicMs - m_lastAskMs;
        // Asked again only while an answer to it could still come in time.
        const bool again =
            m_answering
                ? reached(sinceLast, m_settings.askAgain) &&
                      reached(m_settings.handshakeAnswer.count() - sinceAsked, m_settings.askAgain)
                : entered && reached(sinceLast, m_settings.interval);
        if (again)
            return ask(reading);
        return Action::None;
    }

    if (delivered) {
        m_waitingSinceMs.reset();
        return Action::None;
    }
    // The packets entered at some point since the previous reading; counting from now never
    // asks too early.
    if (entered && !m_waitingSinceMs)
        m_waitingSinceMs = reading.monotonicMs;
    if (m_waitingSinceMs &&
        reached(reading.monotonicMs - *m_waitingSinceMs, m_settings.answerWindow))
        return ask(reading);
    return Action::None;
}

} // namespace tunneld
