import QtQuick
import QtQuick.Templates as T
import Merlon

// Modal yes/no dialog built from plain items. open() shows it; it closes with answered(true)
// on the confirm action and answered(false) on the cancel action, the Escape key or a click
// outside it. Declare it inside the page; it centres itself in the window. The keyboard focus
// starts on the cancel action and returns to where it was once the dialog has closed.
T.Popup {
    id: root

    property string title
    property string text
    property string cancelText: "Annuler"
    property string confirmText: "OK"

    signal answered(bool yes)

    property bool _yes: false

    parent: T.Overlay.overlay
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    width: parent ? Math.min(parent.width - 48, 400) : 400
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    modal: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    padding: 24

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.32)
    }

    background: Rectangle {
        objectName: "dialogBackground"
        radius: 28
        color: AppTheme.role("surfaceContainerHigh")
    }

    contentItem: Column {
        objectName: "dialogContent"
        spacing: 16
        Accessible.role: Accessible.Dialog
        Accessible.name: root.title
        Accessible.description: root.text

        Text {
            width: parent.width
            text: root.title
            font: AppTheme.headlineSmall
            color: AppTheme.text
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        Text {
            width: parent.width
            text: root.text
            font: AppTheme.bodyMedium
            color: AppTheme.onSurfaceVariant
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            width: parent.width
            height: actions.height + 8

            Row {
                id: actions
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                spacing: 8

                OutlinedButton {
                    id: cancelButton
                    objectName: "dialogCancel"
                    text: root.cancelText
                    onClicked: root.close()
                }
                FilledButton {
                    objectName: "dialogConfirm"
                    text: root.confirmText
                    onClicked: { root._yes = true; root.close() }
                }
            }
        }
    }

    // Where the keyboard focus was before the dialog took it.
    property Item _returnFocus: null

    onAboutToShow: {
        _yes = false
        _returnFocus = parent && parent.Window.window ? parent.Window.window.activeFocusItem : null
    }
    // Keyboard focus starts on the action that changes nothing, with its focus ring.
    onOpened: cancelButton.forceActiveFocus()
    onClosed: {
        if (_returnFocus)
            _returnFocus.forceActiveFocus()
        _returnFocus = null
        answered(_yes)
    }
}
