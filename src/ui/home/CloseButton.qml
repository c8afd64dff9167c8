// A plain close button: the bold 12-pixel "xmark" in the muted colour, centred in a 28 × 28 frame.
import QtQuick
import Tessel.UI

Pressable {
    id: control
    implicitWidth: 28
    implicitHeight: 28
    contentItem: Item {
        Glyph {
            objectName: control.objectName + ".glyph"
            anchors.centerIn: parent
            name: "xmark"
            size: 12
            color: Colors.muted
            opacity: control.pressed ? 0.55 : 1.0
        }
    }
}
