list(APPEND TESSEL_UI_SOURCES backend/backend.h backend/backend.cpp backend/models.h)
