import QtQuick
import QtQuick.Controls.Basic

Window {
    x: 200
    y: 120
    width: 480
    height: 760
    visible: true
    color: "#FFF7EF"

    Column {
        anchors.centerIn: parent
        spacing: 24

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Merlon VPN"
            font.pixelSize: 22
        }

        Button {
            objectName: "floor"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Se connecter"
        }
    }
}
