import QtQuick
import QtQuick.Templates as T
import Merlon

// One line of the settings that turns something on or off: the label above a short
// description on the leading side, a Material switch on the trailing side. The whole line is
// the control: a click, Space or Enter flips it. Bind `checked` to the screen's state and make
// the change in onToggled; while `busy` the line ignores input and a small spinner shows beside
// the switch. Screen readers hear a check box with the label as its name and the description.
T.Switch {
    id: root

    property string description
    property bool busy: false

    readonly property color trackOn: AppTheme.primary
    readonly property color trackOff: Qt.rgba(AppTheme.text.r, AppTheme.text.g, AppTheme.text.b, 0.08)
    readonly property real dim: enabled ? 1 : 0.38

    implicitWidth: 360
    implicitHeight: Math.max(56, texts.implicitHeight + 20)
    padding: 0
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true

    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.description: description
    Accessible.checkable: true
    Accessible.checked: checked

    // Space flips it (the control's own key); Enter does the same.
    Keys.onReturnPressed: if (enabled && !busy) { toggle(); toggled() }
    Keys.onEnterPressed: if (enabled && !busy) { toggle(); toggled() }

    background: Rectangle {
        objectName: "tileBackground"
        color: root.enabled && (root.hovered || root.down)
            ? Qt.rgba(AppTheme.text.r, AppTheme.text.g, AppTheme.text.b, root.down ? 0.08 : 0.04) : "transparent"
        radius: AppTheme.cornerRadius

        Rectangle {
            objectName: "focusRing"
            // Only for someone finding their way with the keyboard.
            visible: root.activeFocus && FocusVisibility.keyboard
            anchors.fill: parent
            anchors.margins: 2
            radius: AppTheme.cornerRadius
            color: "transparent"
            border.width: 2
            border.color: AppTheme.secondary
        }
    }

    contentItem: Item {
        implicitHeight: texts.implicitHeight

        Column {
            id: texts
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 32 - track.width - 16 - (spinner.visible ? spinner.width + 8 : 0)
            spacing: 2
            opacity: root.dim

            Text {
                objectName: "tileLabel"
                width: parent.width
                text: root.text
                wrapMode: Text.WordWrap
                font: AppTheme.bodyLarge
                color: AppTheme.text
            }
            Text {
                objectName: "tileDescription"
                width: parent.width
                visible: text !== ""
                text: root.description
                wrapMode: Text.WordWrap
                font: AppTheme.bodySmall
                color: AppTheme.onSurfaceVariant
            }
        }

        BusyIndicatorRing {
            id: spinner
            visible: root.busy
            size: 18
            anchors.right: track.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
        }

        // The switch: a track of 52 by 32 with a thumb that grows when on (Material 3).
        Rectangle {
            id: track
            objectName: "switchTrack"
            width: 52
            height: 32
            radius: height / 2
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            opacity: root.dim
            color: root.checked ? root.trackOn : root.trackOff
            border.width: root.checked ? 0 : 2
            border.color: AppTheme.onSurfaceVariant
            Behavior on color { ColorAnimation { duration: 120 } }

            Rectangle {
                objectName: "switchThumb"
                readonly property real size: root.checked ? 24 : 16
                width: size
                height: size
                radius: size / 2
                anchors.verticalCenter: parent.verticalCenter
                x: root.checked ? parent.width - width - 4 : 8
                color: root.checked ? AppTheme.onPrimary : AppTheme.onSurfaceVariant
                Behavior on x { NumberAnimation { duration: 120 } }
            }
        }
    }
}
