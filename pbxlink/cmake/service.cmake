# targets of the service concern
