list(APPEND TESSEL_UI_QML lists/ListsScreen.qml lists/AddExclusionSheet.qml)
