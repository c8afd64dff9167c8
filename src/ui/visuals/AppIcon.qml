// The application's own mark (a project-made icon), `size` pixels square: the power glyph in white on a
// blue rounded square.
import QtQuick
import Tessel.UI

Item {
    id: icon
    property real size: 44
    implicitWidth: size
    implicitHeight: size

    Rectangle {
        anchors.fill: parent
        radius: icon.size * 0.225
        color: Colors.blue
        antialiasing: true
    }
    Glyph {
        anchors.centerIn: parent
        name: "power"
        color: Colors.white
        size: icon.size * 0.64
    }
}
