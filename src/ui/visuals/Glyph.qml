// A symbol drawn by the project (no platform symbol set): name one of "power", "xmark", "checkmark",
// "checkmark.circle.fill", "clock.fill", "chevron.backward", "lock.fill", "ellipsis", sized `size`
// pixels, in `color`.
import QtQuick

Item {
    id: glyph
    property string name
    property color color
    property real size: 16
    implicitWidth: size
    implicitHeight: size
}
