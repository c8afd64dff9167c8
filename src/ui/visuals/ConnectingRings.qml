// The two rings that mark a connection being changed, centred on each other: nothing while `active` is
// false; made afresh each time it becomes true, so their cycles start over with the second ring 0.7 s
// behind the first.
import QtQuick

Item {
    id: rings
    property bool active: false
    implicitWidth: 168
    implicitHeight: 168

    Loader {
        id: loader
        objectName: "rings.loader"
        anchors.centerIn: parent
        active: rings.active
        sourceComponent: Item {
            width: 168
            height: 168
            Ring {
                objectName: "ring.first"
                delay: 0
            }
            Ring {
                objectName: "ring.second"
                delay: 0.7
            }
        }
    }
}
