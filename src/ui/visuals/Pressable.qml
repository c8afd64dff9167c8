// A button without the controls module (registering its types cost the first frame about 10 ms): it is
// `pressed` while held, emits `clicked()` on a release over it, on Space or Return while it has the
// focus and on the accessibility press action. `contentItem` fills it inside `padding`, `background`
// fills it whole, behind; both are optional. Its size defaults to theirs.
import QtQuick

Item {
    id: control
    property string text
    property Item contentItem: null
    property Item background: null
    property real padding: 0
    readonly property alias pressed: area.pressed
    readonly property real implicitContentWidth: contentItem ? contentItem.implicitWidth : 0
    readonly property real implicitContentHeight: contentItem ? contentItem.implicitHeight : 0
    signal clicked()

    implicitWidth: Math.max(background ? background.implicitWidth : 0, implicitContentWidth + 2 * padding)
    implicitHeight: Math.max(background ? background.implicitHeight : 0, implicitContentHeight + 2 * padding)
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: control.clicked()
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true;
            control.clicked();
        }
    }

    function place(item, inset, z) {
        if (!item)
            return;
        item.parent = control;
        item.z = z;
        item.anchors.fill = control;
        item.anchors.margins = inset;
    }
    onContentItemChanged: place(contentItem, padding, 0)
    onBackgroundChanged: place(background, 0, -1)
    onPaddingChanged: if (contentItem) contentItem.anchors.margins = padding

    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: control.clicked()
    }
}
