// The lists screen: the services the tunnel carries, grouped by the catalog.
import QtQuick
import Tessel.UI

Item {
    objectName: "lists.screen"
    property ContentModel model
}
