import QtQuick
import Merlon

// What the waiting screen shows once the consent flag could not be read several times in a
// row: the gate's text and a button to read again. retry() fires on the button.
Column {
    id: root
    objectName: "consentReadError"
    property string text: ""
    signal retry()

    // The keyboard goes to the button as the text appears.
    onVisibleChanged: if (visible) retryButton.forceActiveFocus()

    spacing: 16
    width: Math.min(parent ? parent.width - 48 : 400, 480)

    Text {
        objectName: "consentReadErrorText"
        width: parent.width
        text: root.text
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: AppTheme.bodyLarge
        color: AppTheme.onSurface
        // Read out as it appears.
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }

    FilledButton {
        id: retryButton
        objectName: "consentReadRetry"
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Réessayer"
        onClicked: root.retry()
    }
}
