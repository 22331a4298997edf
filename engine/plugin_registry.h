// The engine's plug-in registry. The host registers the native half of each plug-in through a
// registrar under the plug-in's own key; a native half may publish the platform component it
// provides (a QObject that implements one of the interfaces in platform_api/), which the App
// library picks up at start-up.
#pragma once

#include "merlon_channels_export.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>

namespace merlon::engine {

class BinaryMessenger;

class MERLON_CHANNELS_EXPORT Registrar {
public:
    Registrar(QString key, BinaryMessenger *messenger) : m_key(std::move(key)), m_messenger(messenger) {}
    const QString &key() const { return m_key; }
    BinaryMessenger *messenger() const { return m_messenger; }
    // Makes `component` the plug-in's platform component. The registry does not own it.
    void publish(QObject *component) { m_component = component; }
    QObject *component() const { return m_component; }

private:
    QString m_key;
    BinaryMessenger *m_messenger;
    QPointer<QObject> m_component;
};

class MERLON_CHANNELS_EXPORT PluginRegistry : public QObject {
    Q_OBJECT
public:
    explicit PluginRegistry(BinaryMessenger *messenger, QObject *parent = nullptr);
    ~PluginRegistry() override;

    // The registrar of plug-in `key`, created on first request.
    Registrar *registrarFor(const QString &key);
    [[nodiscard]] bool hasPlugin(const QString &key) const { return m_registrars.contains(key); }
    // Keys in the order their registrars were first requested.
    [[nodiscard]] QStringList keys() const { return m_order; }

    template <typename T> T *component(const QString &key) const
    {
        const auto it = m_registrars.constFind(key);
        return it == m_registrars.constEnd() ? nullptr : qobject_cast<T *>((*it)->component());
    }

private:
    BinaryMessenger *m_messenger;
    QHash<QString, Registrar *> m_registrars;
    QStringList m_order;
};

// Keys of the host's plug-ins, in registration order.
namespace plugin_keys {
inline const QString deepLinks = QStringLiteral("DeepLinksPlugin");
inline const QString secureStore = QStringLiteral("SecureStorePlugin");
inline const QString preferences = QStringLiteral("PreferencesPlugin");
inline const QString tray = QStringLiteral("TrayPlugin");
inline const QString urlOpener = QStringLiteral("UrlOpenerPlugin");
inline const QString wireGuardTunnel = QStringLiteral("WireGuardTunnelPlugin");
} // namespace plugin_keys

} // namespace merlon::engine
