// A stand-in for libnftables whose changes of a table never finish (a removal
// goes through at once): what a kernel stuck in a transaction would look like
// to the helper. Loaded by tst_firewall in place of the real library; a change
// under way shows by the file STUCK_NFTABLES_MARK names.
#include <nftables/libnftables.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
int g_ctx;
} // namespace

extern "C" {

struct nft_ctx *nft_ctx_new(uint32_t)
{
    return reinterpret_cast<struct nft_ctx *>(&g_ctx);
}
void nft_ctx_free(struct nft_ctx *)
{
}
int nft_ctx_buffer_output(struct nft_ctx *)
{
    return 0;
}
int nft_ctx_buffer_error(struct nft_ctx *)
{
    return 0;
}
const char *nft_ctx_get_output_buffer(struct nft_ctx *)
{
    return "";
}
const char *nft_ctx_get_error_buffer(struct nft_ctx *)
{
    return "";
}
int nft_run_cmd_from_buffer(struct nft_ctx *, const char *buf)
{
    if (std::strstr(buf, "chain")) {
        if (const char *mark = std::getenv("STUCK_NFTABLES_MARK"))
            ::close(::open(mark, O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ::sleep(600);
    }
    return 0;
}
}
