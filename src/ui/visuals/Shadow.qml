// A soft shadow behind a rounded shape of the same size, drawn without shader effects (the software
// renderer draws none): place it under the shape, same geometry.
import QtQuick

Item {
    property real cornerRadius: 0
    property real blur: 10
    property real offsetY: 0
    property color color
}
