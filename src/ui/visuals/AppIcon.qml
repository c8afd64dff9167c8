// The application's own mark (a project-made icon), `size` pixels square.
import QtQuick

Item {
    property real size: 44
    implicitWidth: size
    implicitHeight: size
}
