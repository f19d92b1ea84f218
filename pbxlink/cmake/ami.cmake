# targets of the ami concern
