// The main window ("home"): the background and, while the window is shown, its content: the screen
// the content model names (home, the update screen, the lists screen) and the add-exclusion sheet. The
// content is made afresh each time the window opens, so its state (navigation, composer, update note)
// starts over then, and what it runs ends when the window closes.
import QtQuick
import QtQuick.Window
import Tessel.UI

Window {
    id: window
    objectName: "home"
    title: qsTrId("product.name")
    width: 480
    // At least 600; taller when the screen needs it (the shell keeps it within the screen).
    height: Math.max(600, content.item ? content.item.wantedHeight : 0)
    minimumWidth: 480
    maximumWidth: 480
    color: content.item && content.item.model.screen === "lists" ? Colors.white : Colors.bg

    readonly property var shell: Backend.shell
    // View-local state a new content starts from (screenshots; see ContentModel::apply).
    property var viewPreset: ({})

    // Without a tray, closing the window is quitting (the shell decides; "cancel" keeps the window).
    onClosing: close => close.accepted = !shell || shell.windowClosing()

    Loader {
        id: content
        anchors.fill: parent
        active: window.visible
        sourceComponent: Item {
            readonly property alias model: model
            readonly property real wantedHeight: screen.item ? screen.item.implicitHeight : 0

            ContentModel {
                id: model
                objectName: "content"
                vpn: Backend.vpn
                shown: window.visible && window.visibility !== Window.Minimized && screen === "home"
                Component.onCompleted: apply(window.viewPreset)
            }
            Connections {
                target: window
                function onActiveChanged() {
                    if (window.active)
                        model.activated()
                }
            }
            Component.onCompleted: if (window.active) model.activated()

            // The faint moving squares behind the home and update screens, reaching under every edge;
            // clicks go through to what lies above. The lists screen has a plain white background.
            SquareField {
                objectName: "home.field"
                anchors.fill: parent
                visible: model.screen !== "lists"
            }

            Loader {
                id: screen
                anchors.fill: parent
                source: model.screen === "lists" ? "ListsScreen.qml"
                      : model.screen === "update" ? "UpdateScreen.qml" : "HomeScreen.qml"
                onLoaded: item.model = model
            }

            // One sheet per presentation: it starts from its initial values every time.
            Loader {
                anchors.fill: parent
                active: model.showingAdd
                source: "AddExclusionSheet.qml"
                onLoaded: item.model = model
            }
        }
    }
}
