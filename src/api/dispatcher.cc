// Provisioning API dispatcher.
