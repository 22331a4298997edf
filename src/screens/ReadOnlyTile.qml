import QtQuick
import Merlon

// One read-only line of the settings: the label in small type above the value, which the user
// can select and copy. No action.
Item {
    id: root

    property string label
    property string value

    implicitWidth: 360
    implicitHeight: column.implicitHeight + 20

    Accessible.role: Accessible.StaticText
    Accessible.name: label + ": " + value

    Column {
        id: column
        x: 16
        y: 10
        width: root.width - 32
        spacing: 2

        Text {
            objectName: "tileLabel"
            width: parent.width
            text: root.label
            font: AppTheme.labelMedium
            color: AppTheme.onSurfaceVariant
        }
        TextEdit {
            objectName: "tileValue"
            width: parent.width
            text: root.value
            readOnly: true
            selectByMouse: true
            selectByKeyboard: true
            persistentSelection: false
            wrapMode: TextEdit.WrapAnywhere
            font: AppTheme.bodyLarge
            color: AppTheme.text
            selectionColor: AppTheme.primaryContainer
            selectedTextColor: AppTheme.text
        }
    }
}
