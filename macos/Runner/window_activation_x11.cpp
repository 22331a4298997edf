/*
 * Reads the launch time out of a startup id and asks the window manager to bring a window to the
 * current desktop and activate it. requestActivation first makes sure that the session is X11 and
 * that the root window advertises the request, then settles the time stamp, then sends the desktop
 * move if one is needed and, after it, the activation, both as client messages to the root window.
 * Questions to the server wait for their replies, while the messages may sit in the buffer until
 * the closing flush. A missing time is fetched over a second, short-lived connection.
 */
#include "window_activation_x11.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace merlon::x11 {

namespace {

// xcb hands its replies over as malloc'd memory, which the caller must release with free, not
// delete.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    // The 0 has the server create a name it does not know yet, so XCB_ATOM_NONE here means that
    // the request itself failed.
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Whether the window manager lists `wanted` in _NET_SUPPORTED.
bool supported(xcb_connection_t *c, xcb_window_t root, xcb_atom_t wanted)
{
    const xcb_atom_t list = atom(c, "_NET_SUPPORTED");
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, list, XCB_ATOM_ATOM, 0, 4096), nullptr));
    // A property that is not set comes back with format 0: a window manager without the list
    // counts as supporting nothing.
    if (!reply || reply->format != 32)
        return false;
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
        if (atoms[i] == wanted)
            return true;
    return false;
}

// The X server's current time: the time stamp of a property change on `window`, seen on a
// connection of our own (Qt's reads its events on its own thread).
std::uint32_t serverTime(const char *display, xcb_window_t window)
{
    xcb_connection_t *c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return XCB_CURRENT_TIME;
    }
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Event masks are kept per client, so this leaves Qt's own selection on the window as it is.
    // It must precede the property change, whose event would otherwise not be sent here.
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t stamp = atom(c, "_MERLON_TIME_STAMP");
    // Appending no elements leaves the value alone but still raises a PropertyNotify carrying the
    // server's time.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, stamp, XCB_ATOM_INTEGER, 32, 0, nullptr);
    xcb_flush(c);
    std::uint32_t time = XCB_CURRENT_TIME;
    // The change's notification comes back at once; nothing else is asked of this connection.
    while (xcb_generic_event_t *event = xcb_wait_for_event(c)) {
        const Reply<xcb_generic_event_t> owned(event);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
            if (notify->window == window && notify->atom == stamp) {
                time = notify->time;
                break;
            }
        }
    }
    xcb_delete_property(c, window, stamp);
    xcb_flush(c);
    xcb_disconnect(c);
    return time;
}

// A CARDINAL property of `window`, or `fallback` when it has none.
std::uint32_t cardinal(xcb_connection_t *c, xcb_window_t window, const char *name,
                       std::uint32_t fallback)
{
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, atom(c, name), XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return fallback;
    return *static_cast<const std::uint32_t *>(xcb_get_property_value(reply.get()));
}

void sendToRoot(xcb_connection_t *c, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                std::initializer_list<std::uint32_t> data)
{
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    int i = 0;
    // data32 has room for five values; those not given stay zero.
    for (const std::uint32_t value : data)
        message.data.data32[i++] = value;
    xcb_send_event(c, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&message));
}

constexpr std::uint32_t fromApplication = 1; // the requests' source: an application
// Also the value by which _NET_WM_DESKTOP says that a window is on every desktop, so such a window
// reads as unknown and is not moved.
constexpr std::uint32_t unknown = 0xffffffff;

} // namespace

// With "pc_TIME12345" the last _TIME is at 2, and the text from 2 + 5 on gives 12345. No digits,
// letters after them or a number above 32 bits give 0, which requestActivation takes as no time.
std::uint32_t startupIdTime(const QString &startupId)
{
    const qsizetype at = startupId.lastIndexOf(QLatin1String("_TIME"));
    if (at < 0)
        return 0;
    bool ok = false;
    const qulonglong time = startupId.mid(at + 5).toULongLong(&ok);
    return ok && time <= 0xffffffffULL ? std::uint32_t(time) : 0;
}

bool requestActivation(QWindow *window, std::uint32_t userTime)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !window)
        return false;
    xcb_connection_t *c = x11->connection();
    const xcb_window_t id = xcb_window_t(window->winId());
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, id), nullptr));
    if (!tree)
        return false;
    const xcb_window_t root = tree->root;
    const xcb_atom_t activeWindow = atom(c, "_NET_ACTIVE_WINDOW");
    if (activeWindow == XCB_ATOM_NONE || !supported(c, root, activeWindow))
        return false;
    if (userTime == 0)
        userTime = serverTime(qgetenv("DISPLAY").constData(), id);

    // A window on another desktop comes to the user's desktop, rather than taking the user
    // away from what he was doing there; a window on every desktop stays so.
    const std::uint32_t current = cardinal(c, root, "_NET_CURRENT_DESKTOP", unknown);
    const std::uint32_t its = cardinal(c, id, "_NET_WM_DESKTOP", unknown);
    const xcb_atom_t wmDesktop = atom(c, "_NET_WM_DESKTOP");
    if (current != unknown && its != unknown && its != current && supported(c, root, wmDesktop))
        sendToRoot(c, root, id, wmDesktop, {current, fromApplication});

    // The requestor is the app's own focused window when that is another one than the target, else
    // none.
    const QWindow *focus = QGuiApplication::focusWindow();
    const xcb_window_t requestor =
        focus && focus != window ? xcb_window_t(focus->winId()) : xcb_window_t(XCB_WINDOW_NONE);
    qInfo("merlon_vpn: asked the window manager to activate the window (time %u)",
          unsigned(userTime));
    sendToRoot(c, root, id, activeWindow, {fromApplication, userTime, requestor});
    xcb_flush(c);
    // Tells only that the request went out: the window manager may still decline it.
    return true;
}

} // namespace merlon::x11
