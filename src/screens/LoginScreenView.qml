import QtQuick
import QtQuick.Controls.Basic
import Merlon

// The login screen: one column centred in the window, at most 420 wide, 24 of margin, the
// page scrolling when the window is too low. No title bar. Logic lives in LoginScreen.
Rectangle {
    id: page
    objectName: "loginScreen"
    color: AppTheme.background

    property alias screenState: screen
    LoginScreen { id: screen }

    // The keyboard starts in the e-mail field.
    function takeFocus() { emailField.input.forceActiveFocus() }
    Component.onCompleted: takeFocus()

    FocusScroller { flickable: flick }

    // A refusal appears above the button: scroll so that it shows whole, with the button below
    // it, never leaving the button cut by the window's edge. The text takes its height once laid
    // out: follow the page's height until the user scrolls.
    property bool _revealPending: false
    Connections {
        target: screen
        function onMessageChanged() {
            page._revealPending = screen.hasMessage
            if (screen.hasMessage)
                Qt.callLater(page.revealOutcome)
        }
    }
    Connections {
        target: flick
        function onContentHeightChanged() {
            if (page._revealPending)
                Qt.callLater(page.revealOutcome)
        }
        function onMovementStarted() { page._revealPending = false }
    }
    function revealOutcome() {
        const bottom = signInButton.mapToItem(flick.contentItem, 0, signInButton.height).y + 16
        const maxY = Math.max(0, flick.contentHeight - flick.height)
        if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(maxY, bottom - flick.height)
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            width: Math.min(420, flick.width - 48)
            x: (flick.width - width) / 2
            y: Math.max(24, (flick.height - implicitHeight) / 2)
            spacing: 0

            RoundedImage {
                objectName: "logo"
                width: 132
                height: 132
                radius: 24
                anchors.horizontalCenter: parent.horizontalCenter
                source: "qrc:/Merlon/assets/logo.png"
            }
            Item { width: 1; height: 28 }

            Text {
                objectName: "title"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Merlon-vpn"
                color: AppTheme.text
                font.family: AppTheme.headlineLarge.family
                font.pixelSize: AppTheme.headlineLarge.pixelSize > 0 ? AppTheme.headlineLarge.pixelSize : 32
                font.weight: 900
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { width: 1; height: 8 }

            Text {
                objectName: "subtitle"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Connexion securisee"
                color: AppTheme.text
                font: AppTheme.titleMedium
            }
            Item { width: 1; height: 32 }

            OutlinedField {
                id: emailField
                objectName: "emailField"
                input.objectName: "emailFieldInput"
                errorLabel.objectName: "emailFieldError"
                width: parent.width
                label: "Email"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                errorText: screen.emailError
                text: screen.email
                onTextChanged: screen.email = text
                onAccepted: passwordField.input.forceActiveFocus()
            }
            Item { width: 1; height: 12 }

            OutlinedField {
                id: passwordField
                objectName: "passwordField"
                input.objectName: "passwordFieldInput"
                errorLabel.objectName: "passwordFieldError"
                width: parent.width
                label: "Mot de passe"
                echoMode: TextInput.Password
                inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                errorText: screen.passwordError
                text: screen.password
                onTextChanged: screen.password = text
                onAccepted: screen.signIn()
            }
            Item { width: 1; height: 16 }

            Rectangle {
                objectName: "loginDataNotice"
                width: parent.width
                height: noticeText.implicitHeight + 28
                color: AppTheme.surface
                radius: 8
                border.width: 1
                border.color: AppTheme.outline
                Text {
                    id: noticeText
                    x: 14
                    y: 14
                    width: parent.width - 28
                    wrapMode: Text.WordWrap
                    color: AppTheme.text
                    font: AppTheme.bodyMedium
                    text: "Connexion au compte: l\u2019email, le mot de passe et les informations techniques nécessaires sont transmis à Merlon uniquement pour vérifier l\u2019accès au service. Après connexion, un écran séparé détaille les données VPN avant toute activation du tunnel."
                }
            }

            TickBox {
                objectName: "noticeConfirmation"
                width: parent.width
                enabled: !screen.busy
                checked: screen.noticeConfirmed
                text: "Je comprends que mon email et mes informations de connexion sont envoyés au serveur pour authentifier mon compte."
                onToggled: screen.noticeConfirmed = checked
                onSubmitRequested: screen.signIn()
            }

            Item { width: 1; height: 16; visible: screen.hasMessage }
            Text {
                objectName: "message"
                visible: screen.hasMessage
                width: parent.width
                wrapMode: Text.WordWrap
                text: screen.message
                color: AppTheme.error
                font: AppTheme.bodyMedium
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Item { width: 1; height: 24 }

            FilledButton {
                id: signInButton
                objectName: "signInButton"
                width: parent.width
                text: "Se connecter"
                busy: screen.busy
                busySize: 20
                busyStrokeWidth: 2
                enabled: screen.canSubmit
                onClicked: screen.signIn()
            }
        }
    }
}
