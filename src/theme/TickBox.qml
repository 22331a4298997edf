import QtQuick
import QtQuick.Templates as T
import Merlon

// Tick box with a text that wraps under itself, the box at the leading side, no inner margin.
// Bind `checked` to the screen's flag and update the flag in onToggled (a click, Space).
// Enter never ticks nor unticks: it asks the form to be sent (submitRequested), as Enter does
// in a form's fields; a keyboard user ticks with Space and then presses Enter.
T.CheckBox {
    id: root

    font: AppTheme.bodyMedium
    property real boxSize: 18

    readonly property color markColor: enabled ? AppTheme.primary
        : Qt.rgba(AppTheme.text.r, AppTheme.text.g, AppTheme.text.b, 0.38)

    padding: 0
    spacing: 12
    implicitWidth: 320
    implicitHeight: Math.max(40, label.implicitHeight)
    focusPolicy: Qt.StrongFocus

    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: checked

    signal submitRequested()

    // Space toggles (the control's own key); Enter sends the form.
    Keys.onReturnPressed: submitRequested()
    Keys.onEnterPressed: submitRequested()

    indicator: Rectangle {
        objectName: "tickBoxIndicator"
        x: root.leftPadding
        y: root.topPadding + (root.availableHeight - height) / 2
        width: root.boxSize
        height: root.boxSize
        radius: 2
        color: root.checked ? root.markColor : "transparent"
        border.width: root.checked ? 0 : 2
        border.color: root.enabled ? AppTheme.onSurfaceVariant
                                   : Qt.rgba(AppTheme.text.r, AppTheme.text.g, AppTheme.text.b, 0.38)

        // The tick.
        TickMark {
            anchors.fill: parent
            visible: root.checked
            color: AppTheme.onPrimary
            strokeWidth: 2
        }

        // Keyboard focus ring.
        Rectangle {
            objectName: "focusRing"
            // Only for someone finding their way with the keyboard: not after a click, nor
            // where a screen puts the focus when it opens.
            visible: root.activeFocus && FocusVisibility.keyboard
            anchors.fill: parent
            anchors.margins: -4
            radius: 4
            color: "transparent"
            border.width: 2
            border.color: AppTheme.primary
        }
    }

    contentItem: Text {
        id: label
        leftPadding: root.boxSize + root.spacing
        text: root.text
        font: root.font
        color: root.enabled ? AppTheme.text
                            : Qt.rgba(AppTheme.text.r, AppTheme.text.g, AppTheme.text.b, 0.38)
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
}
