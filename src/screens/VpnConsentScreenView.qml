import QtQuick
import QtQuick.Controls.Basic
import Merlon

// The data-use consent screen: a title bar, then one column centred in the window, at most
// 680 wide, 24 of margin, scrolling when the window is too low. Logic lives in VpnConsentScreen.
Rectangle {
    id: page
    objectName: "consentScreen"
    color: AppTheme.background

    // The session as the gate hands it (a QVariant holding an AuthSession).
    property var session
    // Emitted once the acceptance is stored (the gate's onAccepted).
    signal accepted()
    property alias screenState: screen

    VpnConsentScreen {
        id: screen
        session: page.session
        onAccepted: page.accepted()
    }

    // The keyboard starts on the notice itself, at its top, so that it is read first: the
    // arrows, Page Up and Page Down scroll it; Tab goes on to the confirmation box, which the
    // page then scrolls into view, and to the button.
    function takeFocus() { flick.forceActiveFocus() }
    Component.onCompleted: takeFocus()

    FocusScroller { id: scroller; flickable: flick }

    Rectangle {
        id: titleBar
        objectName: "titleBar"
        anchors.left: parent.left
        anchors.right: parent.right
        height: 56
        color: AppTheme.background
        Row {
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            RoundedImage {
                objectName: "logo"
                width: 28
                height: 28
                radius: 6
                anchors.verticalCenter: parent.verticalCenter
                source: "qrc:/Merlon/assets/logo.png"
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Merlon-vpn"
                color: AppTheme.text
                font: AppTheme.titleLarge
            }
        }
    }

    Flickable {
        id: flick
        objectName: "consentFlickable"
        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        activeFocusOnTab: true
        Keys.onPressed: (event) => scroller.handleKey(event)
        Accessible.role: Accessible.Document
        Accessible.name: "Utilisation des données VPN"
        Accessible.focusable: true
        Accessible.focused: activeFocus

        Column {
            id: column
            width: Math.min(680, flick.width - 48)
            x: (flick.width - width) / 2
            y: Math.max(24, (flick.height - implicitHeight) / 2)
            spacing: 0

            Text {
                objectName: "title"
                width: parent.width
                wrapMode: Text.WordWrap
                text: "Utilisation des données VPN"
                Accessible.role: Accessible.Heading
                Accessible.name: text
                color: AppTheme.text
                font.family: AppTheme.headlineSmall.family
                font.pixelSize: AppTheme.headlineSmall.pixelSize > 0 ? AppTheme.headlineSmall.pixelSize : 24
                font.weight: 800
            }
            Item { width: 1; height: 12 }

            Text {
                objectName: "introduction"
                width: parent.width
                wrapMode: Text.WordWrap
                color: AppTheme.text
                font: AppTheme.bodyMedium
                text: "Avant d\u2019activer le VPN, merci de lire et confirmer les informations ci-dessous. Le VPN sert uniquement à fournir la fonctionnalité réseau de l\u2019application. Aucune donnée VPN listée ici n\u2019est envoyée à nos serveurs avant votre consentement explicite."
            }
            Item { width: 1; height: 24 }

            ConsentSection {
                objectName: "collectedSection"
                width: parent.width
                title: "Données collectées"
                iconName: "checklist"
                fallbackGlyph: "\u2630"
                items: [
                    "Identifiant ou email du compte authentifié",
                    "Device ID aléatoire généré par l\u2019application pour gérer le service VPN, notamment l\u2019attribution IP",
                    "Adresse IP attribuée au tunnel VPN et serveur VPN utilisé",
                    "Statut de connexion VPN, par exemple connecté ou déconnecté",
                    "Volume de données consommé si nécessaire pour gérer le service, la stabilité ou les limites d\u2019usage",
                    "Paramètres techniques nécessaires à l\u2019établissement du tunnel, notamment clé publique WireGuard et configuration réseau",
                    "Logs d\u2019erreur minimaux pour diagnostiquer les problèmes de connexion"
                ]
            }
            Item { width: 1; height: 16 }

            ConsentSection {
                objectName: "notCollectedSection"
                width: parent.width
                title: "Données non collectées"
                iconName: "eye-off"
                fallbackGlyph: "\u2298"
                items: [
                    "Historique de navigation",
                    "Requêtes DNS",
                    "Contenu des sites web",
                    "Contenu des messages",
                    "Contenu des paquets réseau",
                    "Activité internet de l\u2019utilisateur"
                ]
            }
            Item { width: 1; height: 16 }

            ConsentSection {
                objectName: "useSection"
                width: parent.width
                title: "Utilisation et stockage"
                iconName: "padlock"
                fallbackGlyph: "\uD83D\uDD12"
                items: [
                    "Authentifier les utilisateurs autorisés",
                    "Établir et maintenir le tunnel VPN",
                    "Attribuer une adresse VPN et rattacher cette attribution à votre appareil",
                    "Suivre l\u2019état opérationnel du service VPN",
                    "Diagnostiquer les échecs de connexion",
                    "Prévenir les abus et maintenir la stabilité du service",
                    "Stocker les données opérationnelles nécessaires sur les serveurs sécurisés de Merlon situés en Suisse"
                ]
            }
            Item { width: 1; height: 16 }

            Rectangle {
                objectName: "consentNotice"
                width: parent.width
                height: consentNoticeText.implicitHeight + 32
                color: "#FFF0E4"
                radius: 8
                border.width: 1
                border.color: AppTheme.outline
                Text {
                    id: consentNoticeText
                    x: 16
                    y: 16
                    width: parent.width - 32
                    wrapMode: Text.WordWrap
                    color: AppTheme.text
                    font: AppTheme.bodyMedium
                    text: "Ces données ne sont pas utilisées pour la publicité, le profilage, le suivi inter-applications ou l\u2019analyse de l\u2019activité internet. Les données liées au VPN ne sont pas vendues, louées ou partagées avec des tiers à des fins marketing, publicitaires, de profilage ou de tracking."
                }
            }
            Item { width: 1; height: 20 }

            TickBox {
                id: confirmation
                objectName: "consentConfirmation"
                width: parent.width
                enabled: !screen.saving
                checked: screen.confirmed
                text: "Je comprends quelles données sont collectées et comment elles sont utilisées. Je consens à leur envoi aux serveurs de Merlon pour activer et exploiter le service VPN."
                onToggled: screen.confirmed = checked
                onSubmitRequested: screen.accept()
            }

            Item { width: 1; height: 12; visible: screen.hasMessage }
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
            Item { width: 1; height: 16 }

            FilledButton {
                objectName: "acceptButton"
                width: parent.width
                text: "Accepter et continuer"
                iconName: "check-circle"
                busy: screen.saving
                busySize: 18
                enabled: screen.canAccept
                onClicked: screen.accept()
            }
        }
    }

    // The page's own focus ring, for a keyboard user reading the notice.
    Rectangle {
        objectName: "noticeFocusRing"
        anchors.fill: flick
        anchors.margins: 2
        visible: flick.activeFocus && FocusVisibility.keyboard
        color: "transparent"
        radius: 4
        border.width: 2
        border.color: AppTheme.primary
    }
}
