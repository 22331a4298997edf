import QtQuick
import QtQuick.Controls.Basic
import Merlon

// An outlined text field with its label and, under it, the message of its check.
// Stand-in until the theme's own field replaces it.
Column {
    id: root
    property alias label: labelText.text
    property alias text: input.text
    property alias echoMode: input.echoMode
    property alias inputMethodHints: input.inputMethodHints
    property alias input: input
    property string errorText: ""
    signal accepted()
    signal textEdited()

    spacing: 4

    Text {
        id: labelText
        color: input.activeFocus ? AppTheme.primary : AppTheme.fieldLabel
        font.pixelSize: 12
    }

    TextField {
        id: input
        objectName: root.objectName + "Input"
        width: root.width
        leftPadding: 14
        rightPadding: 14
        topPadding: 14
        bottomPadding: 14
        font.pixelSize: 16
        color: AppTheme.text
        selectByMouse: true
        background: Rectangle {
            radius: AppTheme.cornerRadius > 0 ? AppTheme.cornerRadius : 8
            color: AppTheme.surface
            border.width: input.activeFocus ? 2 : 1
            border.color: root.errorText.length > 0 ? AppTheme.error
                        : input.activeFocus ? AppTheme.primary : AppTheme.outline
        }
        onAccepted: root.accepted()
        onTextEdited: root.textEdited()
    }

    Text {
        objectName: root.objectName + "Error"
        visible: root.errorText.length > 0
        text: root.errorText
        color: AppTheme.error
        font.pixelSize: 12
        leftPadding: 14
    }
}
