#include "nftables_session.h"

#include <nftables/libnftables.h>

#include <QFile>

#include <dlfcn.h>
#include <malloc.h>

namespace tunneld {

// The library's entry points, typed by its own header.
struct NftablesSession::Api {
    decltype(&nft_ctx_new) ctxNew = nullptr;
    decltype(&nft_ctx_free) ctxFree = nullptr;
    decltype(&nft_ctx_buffer_output) bufferOutput = nullptr;
    decltype(&nft_ctx_buffer_error) bufferError = nullptr;
    decltype(&nft_ctx_get_output_buffer) outputBuffer = nullptr;
    decltype(&nft_ctx_get_error_buffer) errorBuffer = nullptr;
    decltype(&nft_run_cmd_from_buffer) runFromBuffer = nullptr;
};

namespace {

template <typename T> bool resolve(void *handle, const char *name, T &out)
{
    out = reinterpret_cast<T>(::dlsym(handle, name));
    return out != nullptr;
}

QString loaderError()
{
    const char *text = ::dlerror();
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown reason");
}

} // namespace

NftablesSession::NftablesSession(const QString &library)
{
    // RTLD_LOCAL: its symbols (and those of libnftnl, libmnl, libgmp, libjansson it brings)
    // stay out of the process's global scope, so unloading leaves nothing bound to them.
    m_handle = ::dlopen(QFile::encodeName(library).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        m_error = QStringLiteral("%1 cannot be loaded: %2").arg(library, loaderError());
        return;
    }
    auto api = std::make_unique<Api>();
    if (!resolve(m_handle, "nft_ctx_new", api->ctxNew) ||
        !resolve(m_handle, "nft_ctx_free", api->ctxFree) ||
        !resolve(m_handle, "nft_ctx_buffer_output", api->bufferOutput) ||
        !resolve(m_handle, "nft_ctx_buffer_error", api->bufferError) ||
        !resolve(m_handle, "nft_ctx_get_output_buffer", api->outputBuffer) ||
        !resolve(m_handle, "nft_ctx_get_error_buffer", api->errorBuffer) ||
        !resolve(m_handle, "nft_run_cmd_from_buffer", api->runFromBuffer)) {
        m_error = QStringLiteral("%1 is not a usable libnftables: %2").arg(library, loaderError());
        return;
    }
    m_api = std::move(api);
    m_ctx = m_api->ctxNew(NFT_CTX_DEFAULT);
    if (!m_ctx) {
        m_error = QStringLiteral("libnftables could not set up a context");
        return;
    }
    // Both kept in memory: nothing is ever written to the helper's own stdout or stderr.
    m_api->bufferOutput(static_cast<nft_ctx *>(m_ctx));
    m_api->bufferError(static_cast<nft_ctx *>(m_ctx));
}

NftablesSession::~NftablesSession()
{
    if (m_ctx)
        m_api->ctxFree(static_cast<nft_ctx *>(m_ctx));
    if (m_handle) {
        ::dlclose(m_handle);
        // The parser's and the cache's heap goes back to the system with the library.
        ::malloc_trim(0);
    }
}

bool NftablesSession::run(const QByteArray &text)
{
    m_output.clear();
    if (!m_ctx)
        return false;
    auto *ctx = static_cast<nft_ctx *>(m_ctx);
    const int rc = m_api->runFromBuffer(ctx, text.constData());
    if (rc != 0) {
        const char *err = m_api->errorBuffer(ctx);
        m_error = QString::fromLocal8Bit(err ? err : "").trimmed();
        if (m_error.isEmpty())
            m_error = QStringLiteral("nftables refused the change (%1)").arg(rc);
        return false;
    }
    const char *out = m_api->outputBuffer(ctx);
    m_output = QByteArray(out ? out : "");
    return true;
}

} // namespace tunneld
