import QtQuick
import Merlon

// Outlined text field: white fill, radius 8, a 1.0 border in the outline colour at rest and
// 1.6 in primary when focused; the label sits inside at rest and floats onto the top border
// once the field has focus or content. errorText, when set, shows under the field in the
// error colour (and the border takes that colour).
FocusScope {
    id: root

    property string label
    property alias text: input.text
    property alias echoMode: input.echoMode
    property alias inputMethodHints: input.inputMethodHints
    property alias readOnly: input.readOnly
    property alias maximumLength: input.maximumLength
    property alias input: input
    // The message under the field (screens name it for their tests).
    property alias errorLabel: errorLabel
    property string errorText: ""
    // Colour around the field, used to cut the border behind the floating label.
    property color notchColor: AppTheme.background

    readonly property bool hasError: errorText !== ""
    readonly property bool floating: input.activeFocus || input.text !== "" || input.preeditText !== ""

    signal accepted()

    implicitWidth: 280
    implicitHeight: box.height + (hasError ? errorLabel.implicitHeight + 4 : 0)

    Rectangle {
        id: box
        objectName: "fieldBox"
        width: parent.width
        height: 56
        radius: AppTheme.cornerRadius
        color: AppTheme.surface
        border.width: input.activeFocus ? AppTheme.fieldFocusedBorderWidth : AppTheme.fieldBorderWidth
        border.color: root.hasError ? AppTheme.error
                                    : input.activeFocus ? AppTheme.primary : AppTheme.outline

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.IBeamCursor
            onPressed: (mouse) => { input.forceActiveFocus(); mouse.accepted = false }
        }

        TextInput {
            id: input
            objectName: "fieldInput"
            focus: true
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            font: AppTheme.bodyLarge
            color: AppTheme.text
            selectionColor: AppTheme.primaryContainer
            selectedTextColor: AppTheme.text
            selectByMouse: true
            clip: true
            passwordCharacter: "\u2022"
            activeFocusOnTab: true
            onAccepted: root.accepted()

            Accessible.role: Accessible.EditableText
            Accessible.name: root.label
            Accessible.description: root.errorText
        }
    }

    // The label's backing: the surroundings above the border, the field's white below it.
    Rectangle {
        visible: root.floating && root.label !== ""
        x: labelText.x - 4
        y: labelText.y
        width: labelText.width + 8
        height: labelText.height
        gradient: Gradient {
            GradientStop { position: 0.0; color: root.notchColor }
            GradientStop { position: 0.499; color: root.notchColor }
            GradientStop { position: 0.501; color: AppTheme.surface }
            GradientStop { position: 1.0; color: AppTheme.surface }
        }
    }

    Text {
        id: labelText
        objectName: "fieldLabel"
        text: root.label
        color: AppTheme.fieldLabel
        font: root.floating ? AppTheme.bodySmall : AppTheme.bodyLarge
        x: root.floating ? 12 : 16
        y: root.floating ? -height / 2 : (box.height - height) / 2
        elide: Text.ElideRight
        width: Math.min(implicitWidth, box.width - 32)
        Accessible.ignored: true
    }

    Text {
        id: errorLabel
        objectName: "fieldError"
        visible: root.hasError
        anchors.top: box.bottom
        anchors.topMargin: 4
        x: 16
        width: box.width - 32
        text: root.errorText
        color: AppTheme.error
        font: AppTheme.bodySmall
        wrapMode: Text.Wrap
        // Read out when it appears; the field also carries it as its description.
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
