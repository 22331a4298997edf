import QtQuick
import Merlon

// Every theme control in its main states, for the rendering test and for people to look at.
Rectangle {
    id: page
    width: 900
    height: 700
    color: AppTheme.background

    property alias dialog: dialog

    MerlonTitleBar {
        id: titleBar
        objectName: "titleBar"
        anchors.left: parent.left
        anchors.right: parent.right
        title: "Merlon-vpn"
        showLogo: true
        IconButton { objectName: "settingsButton"; iconName: "settings"; toolTipText: "Settings" }
    }

    Row {
        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.margins: 24
        spacing: 32

        Column {
            width: 380
            spacing: 16

            OutlinedField { objectName: "restField"; width: parent.width; label: "Email" }
            OutlinedField { objectName: "focusedField"; width: parent.width; label: "Email" }
            OutlinedField { objectName: "filledField"; width: parent.width; label: "Mot de passe"; text: "secret"; echoMode: TextInput.Password }
            OutlinedField { objectName: "errorField"; width: parent.width; label: "Email"; errorText: "Email requis" }

            TickBox {
                objectName: "checkedTick"
                width: parent.width
                checked: true
                text: "Je comprends que mon email et mes informations de connexion sont envoyés au serveur pour authentifier mon compte."
            }
            TickBox { objectName: "uncheckedTick"; width: parent.width; text: "Case non cochée" }
            TickBox { objectName: "disabledTick"; width: parent.width; enabled: false; checked: true; text: "Case désactivée" }
        }

        Column {
            width: 420
            spacing: 16

            FilledButton { objectName: "filledButton"; width: parent.width; text: "Se connecter" }
            FilledButton { objectName: "disabledButton"; width: parent.width; text: "Se connecter"; enabled: false }
            FilledButton { objectName: "busyButton"; width: parent.width; text: "Se connecter"; busy: true; enabled: false }
            FilledButton { objectName: "iconBusyButton"; text: "Accepter et continuer"; iconName: "check-circle"; busy: true; busySize: 18; enabled: false }
            FilledButton { objectName: "iconButton"; text: "Accepter et continuer"; iconName: "check-circle" }
            OutlinedButton { objectName: "outlinedButton"; text: "Regénerer les clefs de sécurité"; iconName: "key" }
            OutlinedButton { objectName: "outlinedBusyButton"; text: "Se deconnecter"; iconName: "sign-out"; busy: true }

            Row {
                spacing: 12
                Repeater {
                    model: ["settings", "power", "device", "checklist", "eye-off", "padlock", "key", "sign-out", "check-circle", "back"]
                    AppIcon { objectName: "icon_" + modelData; name: modelData; color: AppTheme.primary }
                }
            }
            Row {
                spacing: 16
                BusyIndicatorRing { objectName: "ring"; size: 20; strokeWidth: 2 }
                BusyIndicatorRing { size: 32; strokeWidth: 4; color: AppTheme.secondary }
                AppLogo { objectName: "logo"; size: 72 }
                Text { text: "headlineLarge"; font: AppTheme.headlineLarge; color: AppTheme.text }
            }
            Text { text: "Connexion securisee — titleMedium"; font: AppTheme.titleMedium; color: AppTheme.text }
            Text { text: "Corps de texte bodyMedium"; font: AppTheme.bodyMedium; color: AppTheme.text }
        }
    }

    ConfirmDialog {
        id: dialog
        objectName: "dialog"
        title: "Regénerer les clefs"
        text: "Vos clefs de sécurité vont être regénérées. Cela peut être nécessaire si vous pensez que vos clefs ont été compromises ou si vous voulez simplement repartir sur une configuration propre."
        confirmText: "Regénerer"
    }
}
