import QtQuick
import Merlon

// Keeps the item that takes the keyboard focus in the visible part of a scrolling page, so that
// Tab and Shift+Tab never move the focus out of sight. Place it inside the page, beside the
// Flickable. Only the keyboard's moves are followed: focus that a screen gives as it opens
// (while its layout is still settling) leaves the page at its top.
Item {
    id: root

    required property Flickable flickable
    property real margin: 16

    visible: false

    function reveal(item) {
        if (!item || !flickable || !flickable.contentItem)
            return
        let inside = false
        for (let p = item.parent; p; p = p.parent) {
            if (p === flickable.contentItem) {
                inside = true
                break
            }
        }
        if (!inside)
            return
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        const bottom = top + item.height
        const maxY = Math.max(0, flickable.contentHeight - flickable.height)
        if (top - margin < flickable.contentY)
            flickable.contentY = Math.max(0, top - margin)
        else if (bottom + margin > flickable.contentY + flickable.height)
            flickable.contentY = Math.min(maxY, bottom + margin - flickable.height)
    }

    Connections {
        target: FocusVisibility
        function onKeyboardFocusMoved(item) {
            root.reveal(item)
        }
    }
}
