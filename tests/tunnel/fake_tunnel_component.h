// A tunnel component that stands in for the helper process in the service's fault tests: it
// records every call, can be told to fail, to hold the start request until released, and to
// report any stage code.
#pragma once

#include "deferred.h"
#include "tunnel_component.h"

#include <QStringList>

#include <optional>

namespace merlon::test {

class FakeTunnelComponent : public TunnelComponent {
    Q_OBJECT
public:
    using TunnelComponent::TunnelComponent;

    QStringList calls;                         // "initialize", "start", "stop", "stage"
    QStringList initializeArgs;                // arguments of the last initialise
    QStringList startArgs;                     // arguments of the last start
    int initializeFailures = 0;                // how many initialisations fail before one succeeds
    std::optional<QString> startError;         // start fails with this text
    std::optional<QString> stopError;          // stop fails with this text
    std::optional<Deferred<bool>> startGate;   // start completes only once this is resolved
    std::optional<QString> stageAnswer;        // what a stage query answers

    void report(const QString &code) { Q_EMIT stageChanged(code); }
    void failEvents(const QString &message) { Q_EMIT stageEventsFailed(message); }

    QCoro::Task<void> initialize(QString interfaceName, QString vpnName, QString appGroup) override
    {
        calls << QString::fromLatin1("initialize");
        initializeArgs = QStringList{interfaceName, vpnName, appGroup};
        if (initializeFailures > 0) {
            --initializeFailures;
            throw TunnelComponentError(QString::fromLatin1("initialise refused"));
        }
        co_return;
    }

    QCoro::Task<void> start(QString providerBundleId, QString serverAddress, QString config) override
    {
        calls << QString::fromLatin1("start");
        startArgs = QStringList{providerBundleId, serverAddress, config};
        if (startGate) {
            const Deferred<bool> gate = *startGate;
            co_await gate;
        }
        if (startError)
            throw TunnelComponentError(*startError);
    }

    QCoro::Task<void> stop() override
    {
        calls << QString::fromLatin1("stop");
        if (stopError)
            throw TunnelComponentError(*stopError);
        co_return;
    }

    QCoro::Task<std::optional<QString>> stage() override
    {
        calls << QString::fromLatin1("stage");
        co_return stageAnswer;
    }
};

} // namespace merlon::test
