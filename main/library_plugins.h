// The library-side halves of the three plug-ins. Nothing in the product calls them yet; they
// are registered so the library can use the host's native halves.
#pragma once

#include <QString>

#include <memory>

namespace merlon {

namespace engine {
class Engine;
class MethodChannel;
} // namespace engine

class LibraryPlugins {
public:
    static LibraryPlugins &instance();

    void registerPathProvider();
    void registerPreferences(engine::Engine *engine);
    void registerUrlLauncher(engine::Engine *engine);

    // The application's own data folder (file-system locations).
    QString applicationSupportPath() const { return m_supportPath; }
    engine::MethodChannel *preferences() const { return m_preferences.get(); }
    engine::MethodChannel *urlOpener() const { return m_urlOpener.get(); }

private:
    QString m_supportPath;
    std::shared_ptr<engine::MethodChannel> m_preferences;
    std::shared_ptr<engine::MethodChannel> m_urlOpener;
};

} // namespace merlon
