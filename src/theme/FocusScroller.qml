import QtQuick
import Merlon

// Keeps what the user must see in the visible part of a scrolling page: the item that holds the
// keyboard focus, however it got it (Tab and Shift+Tab, or the screen placing it as it opens),
// and the page's alerts (a notice, an outcome) as they show or change. Place it inside the page,
// beside the Flickable; handleKey() gives the page the scrolling keys.
//
// A page's layout settles over several frames (texts wrap, sections take their height): until
// the user scrolls the page himself, a reveal is made again each time the page's height or its
// content's height changes, so that it ends where it should.
Item {
    id: root

    required property Flickable flickable
    property real margin: 16
    // Items that tell the user something as it happens. When one shows or changes, the page
    // scrolls so that every visible one is in view, together with `alertsFrom` (the line they
    // belong to, such as a status line) when all of it fits.
    property var alerts: []
    property Item alertsFrom: null

    visible: false

    function isInside(item) {
        if (!item || !flickable || !flickable.contentItem)
            return false
        for (let p = item.parent; p; p = p.parent) {
            if (p === flickable.contentItem)
                return true
        }
        return false
    }

    // The controls of the page (what takes the focus or a click), in content rows.
    function _controls(item, out) {
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i]
            if (!child.visible)
                continue
            if (child.activeFocusOnTab && child.height > 0) {
                const y = child.mapToItem(flickable.contentItem, 0, 0).y
                out.push({ top: y, bottom: y + child.height })
            } else {
                _controls(child, out)
            }
        }
        return out
    }

    // Scrolls the least that shows content rows top..bottom, or their start when they are
    // taller than the view. A control is never left cut by an edge of the page: it is then
    // scrolled wholly into view, or wholly out of it when the rows leave no room.
    // `fromTop`: the least scroll from the page's top rather than from where it stands (the
    // page's scroll is ours while its layout settles).
    function showRows(top, bottom, fromTop, gap) {
        const margin = gap === undefined ? root.margin : gap
        const maxY = Math.max(0, flickable.contentHeight - flickable.height)
        if (bottom - top + 2 * margin > flickable.height)
            bottom = top + flickable.height - 2 * margin
        let y = fromTop ? 0 : flickable.contentY
        if (top - margin < y)
            y = top - margin
        else if (bottom + margin > y + flickable.height)
            y = bottom + margin - flickable.height
        y = Math.max(0, Math.min(maxY, y))
        const controls = _controls(flickable.contentItem, [])
        const height = flickable.height
        for (const control of controls) {
            if (control.top < y && control.bottom > y) {
                if (control.bottom <= top && control.bottom <= maxY)
                    y = control.bottom
                else
                    y = control.top
            }
        }
        // Likewise at the bottom edge: wholly in when the rows stay in view, else wholly out.
        for (const control of controls) {
            if (control.top < y + height && control.bottom > y + height) {
                const whollyIn = Math.min(maxY, control.bottom + margin - height)
                if (whollyIn <= top && control.bottom - whollyIn <= height)
                    y = whollyIn
                else if (control.top >= bottom)
                    y = control.top - height
            }
        }
        _ourY = Math.max(0, Math.min(maxY, y))
        flickable.contentY = _ourY
    }

    function reveal(item, fromTop) {
        if (!isInside(item) || !item.visible)
            return
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        showRows(top, top + item.height, fromTop === true)
    }

    function revealAlerts(fromTop) {
        let top = Infinity
        let bottom = -Infinity
        for (let i = 0; i < alerts.length; ++i) {
            const alert = alerts[i]
            if (!isInside(alert) || !alert.visible || alert.height <= 0)
                continue
            const y = alert.mapToItem(flickable.contentItem, 0, 0).y
            top = Math.min(top, y)
            bottom = Math.max(bottom, y + alert.height)
        }
        if (top === Infinity)
            return false
        if (alertsFrom && isInside(alertsFrom) && alertsFrom.visible) {
            const fromTop = alertsFrom.mapToItem(flickable.contentItem, 0, 0).y
            if (bottom - fromTop + 2 * margin <= flickable.height)
                top = Math.min(top, fromTop)
        }
        showRows(top, bottom, fromTop === true)
        return true
    }

    // What the next settling of the layout reveals again: the focus holder or the alerts, until
    // the user moves the page. Until the user has scrolled the page or moved the focus with the
    // keyboard, its scroll is ours and is worked out from the top each time (a reveal made
    // while the layout was still settling is not kept).
    property Item _pendingFocus: null
    property bool _pendingAlerts: false
    property bool _userMoved: false
    // Where this scroller last put the page: any other scroll (the wheel, the scroll bar, a
    // drag) is the user's.
    property real _ourY: 0

    function _settle() {
        if (_pendingAlerts)
            revealAlerts(!_userMoved)
        else if (_pendingFocus)
            reveal(_pendingFocus, !_userMoved)
    }

    // Whether `item` shows whole in the page now.
    function _inView(item) {
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        return top >= flickable.contentY && top + item.height <= flickable.contentY + flickable.height
    }

    function focusPlaced(item) {
        if (!isInside(item))
            return
        // A control clicked (or otherwise given the focus where it shows) stays where it is;
        // only a control cut by an edge is set whole.
        if (_inView(item)) {
            _pendingFocus = null
            const top = item.mapToItem(flickable.contentItem, 0, 0).y
            showRows(top, top + item.height, false, 0)
            return
        }
        _pendingFocus = item
        _pendingAlerts = false
        Qt.callLater(_settle)
    }

    function _alertsMoved() {
        _pendingAlerts = true
        Qt.callLater(_settle)
    }

    // The scrolling keys, for the page's Keys.onPressed: the arrows by a line, Page Up and
    // Page Down (and Space, Shift+Space, as in a browser) by a page, Home and End to the ends. Keys a control uses itself never get here.
    function handleKey(event) {
        if (!flickable || event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))
            return
        const line = 40
        const page = Math.max(line, flickable.height - 2 * line)
        const maxY = Math.max(0, flickable.contentHeight - flickable.height)
        let y = flickable.contentY
        switch (event.key) {
        case Qt.Key_Down: y += line; break
        case Qt.Key_Up: y -= line; break
        case Qt.Key_PageDown: y += page; break
        case Qt.Key_PageUp: y -= page; break
        case Qt.Key_Space: y += (event.modifiers & Qt.ShiftModifier) ? -page : page; break
        case Qt.Key_End: y = maxY; break
        case Qt.Key_Home: y = 0; break
        default: return
        }
        event.accepted = true
        _pendingFocus = null
        _pendingAlerts = false
        _userMoved = true
        _ourY = Math.max(0, Math.min(maxY, y))
        flickable.contentY = _ourY
    }

    Connections {
        target: FocusVisibility
        function onKeyboardFocusMoved(item) {
            if (!root.isInside(item))
                return
            root._userMoved = true
            root.reveal(item)
            root.focusPlaced(item)
        }
    }
    Connections {
        target: root.Window.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() {
            root.focusPlaced(root.Window.window.activeFocusItem)
        }
    }
    Connections {
        target: root.flickable
        function onContentHeightChanged() { root._settle() }
        function onHeightChanged() { root._settle() }
        function onContentYChanged() {
            if (Math.abs(root.flickable.contentY - root._ourY) > 0.5) {
                root._userMoved = true
                root._pendingFocus = null
                root._pendingAlerts = false
            }
        }
        function onMovementStarted() {
            root._pendingFocus = null
            root._pendingAlerts = false
            root._userMoved = true
        }
    }
    // Each alert's showing and changing.
    Repeater {
        model: root.alerts
        delegate: Item {
            Connections {
                target: modelData
                ignoreUnknownSignals: true
                function onVisibleChanged() { root._alertsMoved() }
                function onTextChanged() { root._alertsMoved() }
            }
        }
    }
}
