import QtQuick
import Merlon

// The product logo (assets/logo.png, its corners already rounded) at a square size.
Image {
    property real size: 132

    width: size
    height: size
    source: "qrc:/Merlon/assets/logo.png"
    sourceSize: Qt.size(Math.min(512, Math.ceil(size * 2)), Math.min(512, Math.ceil(size * 2)))
    fillMode: Image.PreserveAspectFit
    smooth: true
    mipmap: true

    // Decorative: it always stands beside the product's name.
    Accessible.ignored: true
}
