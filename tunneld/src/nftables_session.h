// NftablesSession runs nftables commands in the helper's own process, through
// libnftables: the library the `nft` tool itself is built on, so the text, its
// checks and its one-transaction-per-run semantics are exactly nft's. A run of
// a ruleset text is one netlink transaction: the kernel takes all of it or none.
//
// The library is loaded (dlopen) when a session opens and unloaded when it
// ends. It is used for a few milliseconds when a tunnel starts or stops, and
// the helper runs all day on every machine that has the package: kept loaded
// it would weigh about 1.3 MiB in a process that otherwise never needs it.
// Loading it costs about half a millisecond. A machine where it cannot be
// loaded gets a session that is not open(), with the loader's reason.
//
// A session is used from one thread at a time; the library keeps no state
// between sessions.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace tunneld {

class NftablesSession {
public:
    // The library's file name as the dynamic loader looks it up, or a path.
    static constexpr const char *kLibrary = "libnftables.so.1";

    explicit NftablesSession(const QString &library = QString::fromLatin1(kLibrary));
    ~NftablesSession();
    NftablesSession(const NftablesSession &) = delete;
    NftablesSession &operator=(const NftablesSession &) = delete;

    // False when the library could not be loaded or set up; error() says why.
    [[nodiscard]] bool open() const { return m_ctx != nullptr; }
    [[nodiscard]] QString error() const { return m_error; }

    // Runs the commands of `text` (nft's own syntax, as `nft -f` reads it) as
    // one transaction. True on success; else error() holds nft's messages.
    [[nodiscard]] bool run(const QByteArray &text);
    // What the last successful run printed (a `list` command's ruleset).
    [[nodiscard]] QByteArray output() const { return m_output; }

private:
    struct Api;
    void *m_handle = nullptr;
    std::unique_ptr<Api> m_api;
    void *m_ctx = nullptr;
    QString m_error;
    QByteArray m_output;
};

} // namespace tunneld
