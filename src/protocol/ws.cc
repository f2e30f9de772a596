// Connections and the front door.
