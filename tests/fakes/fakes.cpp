// Shared test fakes live in this folder; this unit anchors the library target.
