list(APPEND TESSEL_UI_SOURCES support/steppedanimation.h support/steppedanimation.cpp support/fieldtime.h
  support/fieldtime.cpp support/fontwarmup.h support/fontwarmup.cpp)
