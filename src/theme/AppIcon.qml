import QtQuick
import Merlon

// A monochrome icon of assets/icons (by file name without ".svg"), tinted to one colour.
// Decorative unless accessibleName is set.
Image {
    id: root

    property string name
    property color color: AppTheme.text
    property real size: 24
    property string accessibleName: ""

    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size), Math.ceil(size))
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: name !== "" ? AppTheme.iconUrl(name, color) : ""

    Accessible.role: Accessible.Graphic
    Accessible.name: accessibleName
    Accessible.ignored: accessibleName === ""
}
